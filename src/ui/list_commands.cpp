// The buttons of the four list pages: registration, delete, and "True" / "False", which
// choose or clear the current proxy and user agent and switch header rules on and off.
//
// Every change runs as an edit on a worker the window waits for; the page's controls change
// only after the worker ended in time, so a time-out leaves them as they were (the next
// refill shows what the list really holds).
#include <QListWidget>
#include <atomic>
#include <cstring>
#include <memory>

#include "common/controls.h"
#include "common/message_output.h"
#include "common/results.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "common/worker.h"
#include "settings/list_edits.h"
#include "settings/view_text.h"
#include "ui/command_support.h"
#include "ui/commands.h"
#include "ui/main_window.h"

namespace {

using namespace tarnovex;
using ui_commands::clear_edit;
using ui_commands::read_combo;
using ui_commands::read_edit;
using ui_commands::select_row;
using ui_commands::selected_row;

using ui_commands::proxy_read_bound;
using ui_commands::rule_name_read_bound;
using ui_commands::rule_operation_read_bound;
using ui_commands::rule_value_read_bound;
using ui_commands::user_agent_read_bound;

// The Proxy and UserAgent pages, past their registration.
struct EntryPage {
    int delete_id;
    int choose_id;
    int clear_id;
    int list_id;
    // Names the stored list, while list_id names the widget that shows it. A row number from the
    // widget is used as the position in the stored list, so both must keep the same order.
    EditList list;
    const char* keyword;  // of the SettingCommand that chooses or clears
    int delete_timeout_text;
    int delete_report;
    int choose_timeout_text;
    int choose_report;
    int clear_timeout_text;
    int clear_report;
    // Used both to ask for the status text and to place it in the status bar: 0 for the proxy, 1
    // for the user agent.
    int status_part;
    int status_none_text;
    void (*refill)(MainWindow&);
};

// The values are matched to the fields by position alone. Most neighbours are plain numbers, so
// two swapped ones would still build and show the wrong text or answer the wrong button.
const EntryPage entry_pages[] = {
    {control::proxy_delete_button, control::proxy_true_button, control::proxy_false_button,
     control::proxy_list, EditList::proxies, "proxy", msg_proxy_setting_failed, msg_proxy_deleted,
     msg_proxy_setting_failed, msg_proxy_chosen, msg_proxy_setting_failed, msg_proxy_cleared, 0,
     status_no_proxy, show_proxy_list},
    {control::user_agent_delete_button, control::user_agent_true_button,
     control::user_agent_false_button, control::user_agent_list, EditList::user_agents, "agent",
     msg_user_agent_setting_failed, msg_user_agent_deleted, msg_user_agent_setting_failed,
     msg_user_agent_chosen, msg_user_agent_clear_failed, msg_user_agent_cleared, 1,
     status_no_user_agent, show_user_agent_list},
};

// The OutgoingHeader and IncomingHeader pages.
struct RulePage {
    int registration_id;
    int delete_id;
    int enable_id;
    int disable_id;
    int name_id;
    int value_id;
    int operation_id;
    int list_id;
    // Adding, checking and switching a rule name the list by this value, deleting by the EditList
    // below. Both must stand for the same list.
    RuleList rules;
    EditList list;
    int full_text;
    int add_timeout_text;
    int add_report;
    int edit_timeout_text;  // delete and switch
    int delete_report;
    int enable_report;
    int disable_report;
    void (*refill)(MainWindow&);
};

// One row for each direction of header rules, in the order of the fields. The functions below take
// everything that differs between the pages from here, so a new text or control needs a change in
// this table, not in them.
const RulePage rule_pages[] = {
    {control::send_register_button, control::send_delete_button, control::send_true_button,
     control::send_false_button, control::send_name_edit, control::send_value_edit,
     control::send_operation_combo, control::send_rule_list, RuleList::send_rules,
     EditList::send_rules, msg_send_rule_list_full, msg_send_rule_add_failed, msg_send_rule_added,
     msg_send_rule_edit_failed, msg_send_rule_deleted, msg_send_rule_enabled,
     msg_send_rule_disabled, show_send_rules},
    {control::recv_register_button, control::recv_delete_button, control::recv_true_button,
     control::recv_false_button, control::recv_name_edit, control::recv_value_edit,
     control::recv_operation_combo, control::recv_rule_list, RuleList::recv_rules,
     EditList::recv_rules, msg_recv_rule_list_full, msg_recv_rule_add_failed, msg_recv_rule_added,
     msg_recv_rule_edit_failed, msg_recv_rule_deleted, msg_recv_rule_enabled,
     msg_recv_rule_disabled, show_recv_rules},
};

// Any result other than ended counts as not done, and the callers then return before they touch
// the controls or report success.
bool ended(WorkerResult result) {
    return result == WorkerResult::ended;
}

void refuse(int text_number) {
    show_message_box(text(text_number), text(caption_registration_failed), box_ok);
}

void add_line(const MainWindow& window, int list_id, const char* line) {
    if (auto* list = window.control<QListWidget>(list_id)) {
        list->addItem(QString::fromUtf8(line));
    }
}

// A missing list or row gives an empty array, whose constData() is still a valid empty C string,
// so callers can pass it on without a test.
QByteArray line_text(const MainWindow& window, int list_id, int row) {
    auto* list = window.control<QListWidget>(list_id);
    QListWidgetItem* item = list != nullptr ? list->item(row) : nullptr;
    return item != nullptr ? item->text().toUtf8() : QByteArray();
}

void register_proxy(MainWindow& window) {
    char address[proxy_read_bound];
    read_edit(window, control::proxy_edit, address);
    if (address[0] == '\0') {
        return;
    }
    // The window's own test comes before the validator's, which then tells a full list
    // before a malformed address.
    if (std::strlen(address) <= 3 || std::strchr(address, ':') == nullptr) {
        refuse(msg_proxy_invalid);
        return;
    }
    int valid = validate_proxy("0", "0", "1", address);
    if (valid != 1) {
        refuse(valid == -2 ? msg_proxy_list_full : msg_proxy_invalid);
        return;
    }
    ProxyAddRequest request = make_proxy_request("0", "0", "1", address);
    // Shared, so that a worker that outlives the wait still writes into memory it owns.
    auto added = std::make_shared<std::atomic<int>>(result_quiet);
    if (!ended(run_worker_and_wait([request, added] { added->store(add_new_proxy(request)); },
                                   timing().list_edit_wait_ms, text(msg_proxy_add_failed)))) {
        return;
    }
    // A second line of the same address adds nothing to choose from, so it is refused with
    // the box of a bad entry.
    if (added->load() != result_ok) {
        refuse(msg_proxy_invalid);
        return;
    }
    add_line(window, control::proxy_list, address);
    clear_edit(window, control::proxy_edit);
    append_output_line(address, text(msg_proxy_added), "save");
}

// Takes the same steps as register_proxy, but leaves the whole check of the text to the validator
// and waits by a time of its own.
void register_user_agent(MainWindow& window) {
    char agent[user_agent_read_bound];
    read_edit(window, control::user_agent_edit, agent);
    if (agent[0] == '\0') {
        return;
    }
    int valid = validate_user_agent(agent);
    if (valid != 1) {
        refuse(valid == -2 ? msg_user_agent_list_full : msg_user_agent_invalid);
        return;
    }
    UserAgentAddRequest request = make_user_agent_request(agent);
    if (!ended(run_worker_and_wait([request] { add_user_agent(request); },
                                   timing().user_agent_add_wait_ms,
                                   text(msg_user_agent_add_failed)))) {
        return;
    }
    add_line(window, control::user_agent_list, agent);
    clear_edit(window, control::user_agent_edit);
    append_output_line(agent, text(msg_user_agent_added), "save");
}

// Needs both a name and a value; if either is empty, nothing happens and no box appears. The
// operation is not tested here but goes to the validator with the rest.
void register_rule(MainWindow& window, const RulePage& page) {
    char name[rule_name_read_bound];
    char value[rule_value_read_bound];
    char operation[rule_operation_read_bound];
    read_edit(window, page.name_id, name);
    read_edit(window, page.value_id, value);
    read_combo(window, page.operation_id, operation);
    if (value[0] == '\0' || name[0] == '\0') {
        return;
    }
    const char* enabled = text(word_false);  // every new rule starts switched off
    int valid = validate_header_rule(page.rules, operation, name, value, enabled);
    if (valid != 1) {
        refuse(valid == -2 ? page.full_text : msg_rule_invalid);
        return;
    }
    HeaderRuleAddRequest request = make_header_rule_request(operation, name, value, enabled);
    RuleList rules = page.rules;
    if (!ended(run_worker_and_wait([rules, request] { add_header_rule(rules, request); },
                                   timing().list_edit_wait_ms, text(page.add_timeout_text)))) {
        return;
    }
    // The line shows the name as typed; the stored, normalised name appears at the next
    // refill.
    RuleDisplayLine line = rule_display_line(name, value, operation, enabled);
    add_line(window, page.list_id, line.text);
    // The name and value are emptied for the next rule, while the combo keeps its operation.
    clear_edit(window, page.name_id);
    clear_edit(window, page.value_id);
    append_output_line(text(page.add_report), line.text, "save");
}

// Serves all four pages. The entry is deleted by its position, not by its text, so of two equal
// lines the selected one goes. Without a selection no worker is started.
void delete_line(MainWindow& window, int list_id, EditList list, int timeout_text, int report,
                 void (*refill)(MainWindow&)) {
    int row = selected_row(window, list_id);
    if (row < 0) {
        return;
    }
    if (!ended(run_worker_and_wait([list, row] { delete_entry(list, row); },
                                   timing().list_edit_wait_ms, text(timeout_text)))) {
        return;
    }
    // Refilled from the list, so the lines and the positions agree again even if an
    // earlier edit timed out.
    refill(window);
    // Selects the line above: after deleting row 3, row 2 is selected. After deleting row 0 it
    // stays at 0, where the following entry has moved up.
    select_row(window, list_id, row > 0 ? row - 1 : 0);
    append_output_line(text(report), "..", "save");
}

// Makes the selected entry the current one. Unlike a delete, the command carries the text of the
// line rather than its position, so the line must hold exactly the text of the entry.
void choose_entry(MainWindow& window, const EntryPage& page) {
    int row = selected_row(window, page.list_id);
    if (row < 0) {
        return;
    }
    QByteArray line = line_text(window, page.list_id, row);
    SettingCommand command = make_setting_command(page.keyword, line.constData());
    if (!ended(run_worker_and_wait([command] { apply_setting_command(command); },
                                   timing().setting_wait_ms, text(page.choose_timeout_text)))) {
        return;
    }
    // `line` owns the bytes that constData() points to, so it has to live until this report is
    // written. The status text is asked for after the worker ended, because before that it could
    // still name the former choice.
    append_output_line(text(page.choose_report), line.constData(), "save");
    window.set_status_part(page.status_part,
                           QString::fromUtf8(status_bar_text(page.status_part).text));
}

// Sends the same command as choose_entry, with "0" in place of an entry. It clears whatever is
// current, so no line has to be selected, and the list itself does not change.
void clear_choice(MainWindow& window, const EntryPage& page) {
    SettingCommand command = make_setting_command(page.keyword, "0");
    if (!ended(run_worker_and_wait([command] { apply_setting_command(command); },
                                   timing().setting_wait_ms, text(page.clear_timeout_text)))) {
        return;
    }
    append_output_line(text(page.clear_report), " ", "save");
    window.set_status_part(page.status_part, QString::fromUtf8(text(page.status_none_text)));
}

// Changes the stored rule first and then rewrites the one line in place, without a refill. The
// other lines are left as they are, including names still shown as typed.
void switch_rule(MainWindow& window, const RulePage& page, bool enable) {
    int row = selected_row(window, page.list_id);
    if (row < 0) {
        return;
    }
    RuleList rules = page.rules;
    if (!ended(run_worker_and_wait([rules, row, enable] { set_rule_enabled(rules, row, enable); },
                                   timing().list_edit_wait_ms, text(page.edit_timeout_text)))) {
        return;
    }
    auto* list = window.control<QListWidget>(page.list_id);
    QListWidgetItem* item = list != nullptr ? list->item(row) : nullptr;
    // The rule has been switched by now; without a line to rewrite, the function ends with no
    // report.
    if (item == nullptr) {
        return;
    }
    // The enabled word closes the line; a name or value may hold the same word, so only
    // the end of the line is looked at. A line that already ends in the new word means the
    // rule was in that state: nothing to show, nothing to report.
    const QString old_word = QString::fromUtf8(text(enable ? word_false : word_true));
    const QString new_word = QString::fromUtf8(text(enable ? word_true : word_false));
    QString line = item->text();
    if (!line.endsWith(old_word)) {
        return;
    }
    // The endsWith test above makes this cut exact: it removes the old word and nothing of the
    // value before it. Both lengths are counted in QChars, so the word's size fits the line.
    line.chop(old_word.size());
    line += new_word;
    // takeItem hands the item over to the caller, so it has to be deleted here. `item` dangles
    // from this point on, which is why the text was copied into `line` first. The new line goes
    // back to the same row, so rows and stored positions still agree.
    delete list->takeItem(row);
    list->insertItem(row, line);
    // Taking the item out lost its selection; setting it again lets the user switch the same rule
    // back at once.
    select_row(window, page.list_id, row);
    append_output_line(text(enable ? page.enable_report : page.disable_report),
                       line.toUtf8().constData(), "save");
}

// True means that the number belongs to this page, not that something changed: a delete with no
// selection or a timed-out edit also returns true. This stops the search, so no other handler is
// offered the number.
bool handle_entry_page(MainWindow& window, const EntryPage& page, int id) {
    if (id == page.delete_id) {
        delete_line(window, page.list_id, page.list, page.delete_timeout_text, page.delete_report,
                    page.refill);
    } else if (id == page.choose_id) {
        choose_entry(window, page);
    } else if (id == page.clear_id) {
        clear_choice(window, page);
    } else {
        return false;
    }
    return true;
}

// Answers in the same way for the rule pages. Delete and both switches share one time-out text,
// while each has its own report.
bool handle_rule_page(MainWindow& window, const RulePage& page, int id) {
    if (id == page.registration_id) {
        register_rule(window, page);
    } else if (id == page.delete_id) {
        delete_line(window, page.list_id, page.list, page.edit_timeout_text, page.delete_report,
                    page.refill);
    } else if (id == page.enable_id) {
        switch_rule(window, page, true);
    } else if (id == page.disable_id) {
        switch_rule(window, page, false);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// The two entry registrations are tested by hand because their checks differ; the other buttons
// are found through the tables. A number that no row knows gives false, which lets the caller try
// its next handler.
bool handle_list_command(MainWindow& window, int id) {
    if (id == control::proxy_register_button) {
        register_proxy(window);
        return true;
    }
    if (id == control::user_agent_register_button) {
        register_user_agent(window);
        return true;
    }
    for (const EntryPage& page : entry_pages) {
        if (handle_entry_page(window, page, id)) {
            return true;
        }
    }
    for (const RulePage& page : rule_pages) {
        if (handle_rule_page(window, page, id)) {
            return true;
        }
    }
    return false;
}
