// The HTTPS page: the three mode switches, the lists of tunnel ports and pass hosts, and the
// extra CA file. The certificate authority's controls are authority_commands.cpp's.
//
// As on the other pages, every change runs as an edit on a worker the window waits for, and
// the page changes only once the worker ended in time: a switch gets its mark, a list its
// line, the extra CA field its report, and a time-out leaves the page as it was. Inspect is
// chosen only once an authority is ready for it, so the engine never inspects without one.
#include <QAbstractButton>
#include <QListWidget>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/message_output.h"
#include "common/results.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "common/worker.h"
#include "settings/list_edits.h"
#include "settings/settings.h"
#include "settings/view_text.h"
#include "tls/extra_ca_file.h"
#include "ui/command_support.h"
#include "ui/commands.h"
#include "ui/main_window.h"

namespace {

using namespace tarnovex;
using ui_commands::clear_edit;
using ui_commands::read_bytes;
using ui_commands::select_row;
using ui_commands::selected_row;
using ui_commands::set_mark;

// One character more than an entry may hold, so that a longer text is refused, not cut.
constexpr std::size_t longest_read_bound = ui_commands::pass_host_read_bound;

struct ModeSwitch {
    int button_id;
    const char* mode;
    const char* shown;  // the switch's word, for the report line
};

constexpr ModeSwitch mode_switches[] = {
    {control::https_refuse, "refuse", "Refuse"},
    {control::https_tunnel, "tunnel", "Tunnel"},
    {control::https_inspect, "inspect", "Inspect"},
};

struct HttpsList {
    int edit_id;
    int register_id;
    int list_id;
    int delete_id;
    std::size_t read_bound;
    EditList list;
    int (*validate)(const char*);
    void (*add)(const char*);
    int invalid_text;
    int full_text;
    int add_timeout_text;
    int added_report;
    int delete_timeout_text;
    int deleted_report;
    std::vector<std::string> (*lines)();
};

void add_port(const char* port) {
    add_https_port(make_https_port_request(port));
}

void add_host(const char* pattern) {
    add_pass_host(make_pass_host_request(pattern));
}

const HttpsList https_lists[] = {
    {control::https_port_edit, control::https_port_register_button, control::https_port_list,
     control::https_port_delete_button, ui_commands::https_port_read_bound, EditList::https_ports,
     validate_https_port, add_port, msg_https_port_invalid, msg_https_port_list_full,
     msg_https_port_add_failed, msg_https_port_added, msg_https_port_delete_failed,
     msg_https_port_deleted, https_port_lines},
    {control::pass_host_edit, control::pass_host_register_button, control::pass_host_list,
     control::pass_host_delete_button, ui_commands::pass_host_read_bound, EditList::pass_hosts,
     validate_pass_host, add_host, msg_pass_host_invalid, msg_pass_host_list_full,
     msg_pass_host_add_failed, msg_pass_host_added, msg_pass_host_delete_failed,
     msg_pass_host_deleted, pass_host_lines},
};

bool ended(WorkerResult result) {
    return result == WorkerResult::ended;
}

void refill(const MainWindow& window, const HttpsList& page) {
    auto* list = window.control<QListWidget>(page.list_id);
    if (list == nullptr) {
        return;
    }
    list->clear();
    for (const std::string& line : page.lines()) {
        list->addItem(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    }
}

// The marks as HTTPS_MODE has them (takes the settings lock: at start only, never after an
// edit that may have timed out behind it).
void show_mode(const MainWindow& window) {
    const int marked = https_mode_switch();
    for (const ModeSwitch& mode : mode_switches) {
        set_mark(window, mode.button_id, mode.button_id == marked);
    }
}

void choose_mode(MainWindow& window, const ModeSwitch& chosen) {
    // A click marks nothing by itself, so a refusal leaves the marks of the mode that stays.
    if (chosen.button_id == control::https_inspect && !ready_authority_for_inspect(window)) {
        return;
    }
    SettingCommand command = make_setting_command("https_mode", chosen.mode);
    if (!ended(run_worker_and_wait([command] { apply_setting_command(command); },
                                   timing().setting_wait_ms, text(msg_https_mode_failed)))) {
        return;
    }
    for (const ModeSwitch& other : mode_switches) {
        set_mark(window, other.button_id, other.button_id == chosen.button_id);
    }
    append_output_line(text(msg_https_mode_set), chosen.shown, "save");
}

// The path read as the command reads it: one byte more than the longest it takes, so a
// longer one is refused whole instead of cut into another path.
constexpr std::size_t extra_ca_read_bound = ui_commands::extra_ca_read_bound;

void set_extra_ca(MainWindow& window) {
    char typed[extra_ca_read_bound];
    ui_commands::read_edit(window, control::extra_ca_edit, typed);
    if (extra_ca_text_valid(typed) != 1) {
        show_message_box(text(msg_extra_ca_invalid), text(caption_registration_failed), box_ok);
        return;
    }
    if (std::string_view(typed) != https_extra_ca_start_value) {
        char reason[message_capacity];
        if (check_extra_ca_file(typed, reason, static_cast<int>(sizeof reason)) < 1) {
            char shown[box_text_capacity];
            format_bounded(shown, sizeof shown, text(msg_extra_ca_unreadable), typed, reason);
            show_message_box(shown, text(caption_registration_failed), box_ok);
            return;
        }
    }
    SettingCommand command = make_setting_command("https_extra_ca", typed);
    if (!ended(run_worker_and_wait([command] { apply_setting_command(command); },
                                   timing().setting_wait_ms, text(msg_extra_ca_failed)))) {
        return;
    }
    append_output_line(typed, text(msg_extra_ca_set), "save");
}

void show_extra_ca(const MainWindow& window) {
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        path = settings().HTTPS_EXTRA_CA;
    }
    if (auto* edit = window.control<QLineEdit>(control::extra_ca_edit)) {
        edit->setText(QString::fromUtf8(path.c_str()));
    }
}

void register_entry(MainWindow& window, const HttpsList& page) {
    char typed[longest_read_bound];
    auto* edit = window.control<QLineEdit>(page.edit_id);
    read_bytes(edit != nullptr ? edit->text() : QString(), typed, page.read_bound);
    // An empty field is refused with the same box: neither list has a use for it.
    int valid = page.validate(typed);
    if (valid != 1) {
        show_message_box(text(valid == -2 ? page.full_text : page.invalid_text),
                         text(caption_registration_failed), box_ok);
        return;
    }
    std::string entry(typed);
    void (*add)(const char*) = page.add;
    if (!ended(run_worker_and_wait([add, entry] { add(entry.c_str()); }, timing().list_edit_wait_ms,
                                   text(page.add_timeout_text)))) {
        return;
    }
    if (auto* list = window.control<QListWidget>(page.list_id)) {
        list->addItem(QString::fromUtf8(typed));
    }
    clear_edit(window, page.edit_id);
    append_output_line(typed, text(page.added_report), "save");
}

void delete_entry_line(MainWindow& window, const HttpsList& page) {
    int row = selected_row(window, page.list_id);
    if (row < 0) {
        return;
    }
    EditList list = page.list;
    if (!ended(run_worker_and_wait([list, row] { delete_entry(list, row); },
                                   timing().list_edit_wait_ms, text(page.delete_timeout_text)))) {
        return;
    }
    // Refilled from the list, so the lines and the positions agree again even if an
    // earlier edit timed out.
    refill(window, page);
    select_row(window, page.list_id, row > 0 ? row - 1 : 0);
    append_output_line(text(page.deleted_report), "..", "save");
}

}  // namespace

bool handle_https_command(MainWindow& window, int id) {
    for (const ModeSwitch& mode : mode_switches) {
        if (id == mode.button_id) {
            choose_mode(window, mode);
            return true;
        }
    }
    if (id == control::extra_ca_set_button) {
        set_extra_ca(window);
        return true;
    }
    for (const HttpsList& page : https_lists) {
        if (id == page.register_id) {
            register_entry(window, page);
            return true;
        }
        if (id == page.delete_id) {
            delete_entry_line(window, page);
            return true;
        }
    }
    return false;
}

void show_https_page(MainWindow& window) {
    for (const HttpsList& page : https_lists) {
        refill(window, page);
    }
    show_mode(window);
    show_extra_ca(window);
}
