// The buttons of the Proxy, UserAgent, OutgoingHeader and IncomingHeader pages on the real
// window: what each reads, refuses, changes in the settings and the window, and reports.
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest>

#include "command_test_support.h"
#include "common/message_output.h"
#include "common/worker.h"
#include "dialog_test_support.h"
#include "gui_support.h"
#include "settings/settings.h"
#include "settings/settings_file.h"

using namespace command_tests;
using gui_support::WindowFixture;

namespace {

// These are the indices handed to show_settings_page, so they must match the page order of the
// window. The helpers below switch on them, and a value other than the first three there falls
// through to the incoming rules.
constexpr int proxy_page = 0;
constexpr int user_agent_page = 1;
constexpr int send_page = 4;
constexpr int recv_page = 5;

// The controls of one list page.
struct Page {
    int index;
    int list_id;
    int registration_id;
    int delete_id;
    int true_id;
    int false_id;
    int first_edit_id;  // the address, the user agent, or the rule name
    int value_edit_id;  // rule pages only
    int operation_id;   // rule pages only
    // Message id of the report a successful delete writes to the output pane; the delete test
    // passes it to report_line together with "..".
    int delete_report;
};

// Gathers the ids of one page so that a test can loop over pages instead of repeating itself. The
// braces fill Page by position, so the order here must follow the fields of the struct. The entry
// pages have no value or operation control and carry 0 there, which callers test before using the
// id.
Page page(int index) {
    switch (index) {
        case proxy_page:
            return {proxy_page,
                    tarnovex::control::proxy_list,
                    tarnovex::control::proxy_register_button,
                    tarnovex::control::proxy_delete_button,
                    tarnovex::control::proxy_true_button,
                    tarnovex::control::proxy_false_button,
                    tarnovex::control::proxy_edit,
                    0,
                    0,
                    tarnovex::msg_proxy_deleted};
        case user_agent_page:
            return {user_agent_page,
                    tarnovex::control::user_agent_list,
                    tarnovex::control::user_agent_register_button,
                    tarnovex::control::user_agent_delete_button,
                    tarnovex::control::user_agent_true_button,
                    tarnovex::control::user_agent_false_button,
                    tarnovex::control::user_agent_edit,
                    0,
                    0,
                    tarnovex::msg_user_agent_deleted};
        case send_page:
            return {send_page,
                    tarnovex::control::send_rule_list,
                    tarnovex::control::send_register_button,
                    tarnovex::control::send_delete_button,
                    tarnovex::control::send_true_button,
                    tarnovex::control::send_false_button,
                    tarnovex::control::send_name_edit,
                    tarnovex::control::send_value_edit,
                    tarnovex::control::send_operation_combo,
                    tarnovex::msg_send_rule_deleted};
        default:
            return {recv_page,
                    tarnovex::control::recv_rule_list,
                    tarnovex::control::recv_register_button,
                    tarnovex::control::recv_delete_button,
                    tarnovex::control::recv_true_button,
                    tarnovex::control::recv_false_button,
                    tarnovex::control::recv_name_edit,
                    tarnovex::control::recv_value_edit,
                    tarnovex::control::recv_operation_combo,
                    tarnovex::msg_recv_rule_deleted};
    }
}

// Copies the text of each row as the list widget shows it. This is the window's side of the state;
// stored_count gives the settings' side. The tests compare both, since a command could change one
// and leave the other behind.
QStringList lines(const MainWindow& window, int list_id) {
    auto* list = control<QListWidget>(window, list_id);
    QStringList out;
    for (int row = 0; row < list->count(); ++row) {
        out << list->item(row)->text();
    }
    return out;
}

// Returns the row of the first selected item, or -1 when nothing is selected. It asks for the
// selection and not for the current row, because Qt can keep a current row after the selection is
// gone.
int selected(const MainWindow& window, int list_id) {
    auto* list = control<QListWidget>(window, list_id);
    const auto items = list->selectedItems();
    return items.isEmpty() ? -1 : list->row(items.first());
}

// Goes through setCurrentRow, which also selects the row as far as the list's selection mode
// allows. Call it before click for a command that works on the chosen line.
void select(const MainWindow& window, int list_id, int row) {
    control<QListWidget>(window, list_id)->setCurrentRow(row);
}

// Brings the page up first, so that the button belongs to the page on display, and then sends a
// real mouse click. The command thus runs through the button's own signal, and a disabled button
// would not react.
void click(MainWindow& window, int page_index, int id) {
    window.show_settings_page(page_index);
    QTest::mouseClick(control<QAbstractButton>(window, id), Qt::LeftButton);
}

// Replaces the whole content at once, so text left over from an earlier refusal can't mix with the
// new entry.
void type(const MainWindow& window, int id, const QString& text) {
    control<QLineEdit>(window, id)->setText(text);
}

QString edit_text(const MainWindow& window, int id) {
    return control<QLineEdit>(window, id)->text();
}

// n distinct valid entries of each kind.
std::vector<std::string> proxies(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("proxy" + std::to_string(i) + ":8080");
    }
    return out;
}
// Same pattern as proxies: agents(3) gives Agent/0, Agent/1 and Agent/2.
std::vector<std::string> agents(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("Agent/" + std::to_string(i));
    }
    return out;
}
// The parts of a rule are the enabled word, the operation, the name and the value, joined by
// colons. rules(2) gives "FALSE:add:X-Rule0:v" and "FALSE:add:X-Rule1:v", so these rules start
// switched off.
std::vector<std::string> rules(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("FALSE:add:X-Rule" + std::to_string(i) + ":v");
    }
    return out;
}

// Fills the proxy list alone and leaves the other fields at the defaults of SettingsData. The
// addresses are taken by value and moved in, so a caller can pass a braced list directly.
SettingsData proxy_data(std::vector<std::string> addresses) {
    SettingsData data;
    data.proxies = std::move(addresses);
    return data;
}

// Three entries on the page's own list.
SettingsData three_entries(int page_index) {
    SettingsData data;
    // Only the list of the given page is filled, so the counts a test sees afterwards can't come
    // from a neighbouring page.
    switch (page_index) {
        case proxy_page:
            data.proxies = proxies(3);
            break;
        case user_agent_page:
            data.user_agents = agents(3);
            break;
        case send_page:
            data.send_rules = rules(3);
            break;
        default:
            data.recv_rules = rules(3);
    }
    return data;
}

// Counts the entries in the settings themselves, inside locked, rather than the rows on screen.
// Because it needs the settings lock, it must not be called while a test is holding that lock.
int stored_count(int page_index) {
    return locked([page_index](tarnovex::Settings& s) {
        switch (page_index) {
            case proxy_page:
                return s.PROXY_LIST.count();
            case user_agent_page:
                return s.USER_AGENT_LIST.count();
            case send_page:
                return s.SEND_HEADER_LIST.count();
            default:
                return s.RECV_HEADER_LIST.count();
        }
    });
}

}  // namespace

// QtTest runs each private slot as a test and calls a test once per row when a slot of the same
// name ending in _data exists. Each test body builds its own WindowFixture, so the tests don't
// rely on the order in which they run.
class ListCommands : public QObject {
    Q_OBJECT

  private slots:
    void proxy_registration_data();
    void proxy_registration();
    void full_lists_refuse_the_next_entry();
    void user_agent_registration_data();
    void user_agent_registration();
    void rule_registration_data();
    void rule_registration();
    void refusal_opens_a_real_box();
    void entries_that_would_end_their_section_are_refused_and_the_file_loads();
    void delete_selects_the_line_before_data();
    void delete_selects_the_line_before();
    void delete_the_only_line();
    void commands_that_need_a_selection_do_nothing_without_one();
    void deleting_the_chosen_proxy_keeps_it_chosen();
    void choose_and_clear();
    void rule_switch_data();
    void rule_switch();
    void time_out_leaves_the_page_as_it_was();
    void worker_not_started_changes_nothing();
};

void ListCommands::proxy_registration_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("box_text");  // 0: no box
    QTest::addColumn<bool>("added");

    QTest::newRow("empty is ignored") << "" << 0 << false;
    QTest::newRow("three characters") << "a:1" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("no colon") << "proxyhost" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("four characters reach the validator") << "ab:1" << 0 << true;
    QTest::newRow("two colons") << "a:b:1" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("letter in the port") << "host:80a" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("colon last") << "host:" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("percent sign") << "ho%st:80" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("host and port") << "proxyhost:8080" << 0 << true;
    // Entries no connection can use: refused with the same box, so they never reach the list.
    QTest::newRow("port 0") << "proxyhost:0" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("port 65536") << "proxyhost:65536" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("port 65535") << "proxyhost:65535" << 0 << true;
    QTest::newRow("blank in the host") << "proxy host:8080" << tarnovex::msg_proxy_invalid
                                       << false;
    QTest::newRow("blank before the port") << "proxyhost: 8080" << tarnovex::msg_proxy_invalid
                                           << false;
    QTest::newRow("already in the list") << "first:1" << tarnovex::msg_proxy_invalid << false;
    QTest::newRow("another port of the same host") << "first:10" << 0 << true;
}

// The list starts with one address, so an accepted entry must appear behind it, at index 1, and a
// refused one must leave exactly that address. The checks cover the box, the list, the edit field,
// the output pane, the change mark and the stored entry.
void ListCommands::proxy_registration() {
    QFETCH(QString, typed);
    QFETCH(int, box_text);
    QFETCH(bool, added);
    WindowFixture w(proxy_data({"first:1"}).text());
    // Has to exist before the click, so that a refusal is recorded here instead of opening a
    // dialog that waits for an answer.
    BoxRecorder boxes;

    type(*w, tarnovex::control::proxy_edit, typed);
    click(*w, proxy_page, tarnovex::control::proxy_register_button);

    // Stays empty when no box is expected, so the comparison also fails on a box that should not
    // have appeared.
    QStringList expected_boxes;
    if (box_text != 0) {
        expected_boxes << BoxRecorder::box(box_text, tarnovex::caption_registration_failed);
    }
    QCOMPARE(boxes.boxes(), expected_boxes);
    if (added) {
        QCOMPARE(lines(*w, tarnovex::control::proxy_list), QStringList({"first:1", typed}));
        QCOMPARE(edit_text(*w, tarnovex::control::proxy_edit), QString());
        QVERIFY(output_pane(*w).contains(typed + ":" + tarnovex::text(tarnovex::msg_proxy_added)));
        QCOMPARE(tarnovex::changed_since_save(), 1);
        // Reads the new entry under the lock and returns copies of its texts. If the entry is not
        // there, the empty list makes the comparison below fail instead of crashing the test on a
        // null pointer.
        auto fields = locked([](tarnovex::Settings& s) {
            const auto* entry = tarnovex::entry_at(s.PROXY_LIST, 1);
            return entry == nullptr
                       ? QStringList()
                       : QStringList({entry->code, entry->flag_a, entry->flag_b, entry->address});
        });
        QCOMPARE(fields, QStringList({"0", "0", "1", typed}));
    } else {
        QCOMPARE(lines(*w, tarnovex::control::proxy_list), QStringList({"first:1"}));
        QCOMPARE(edit_text(*w, tarnovex::control::proxy_edit), typed);  // kept for correcting
        QCOMPARE(output_pane(*w), QString());
        // A refused or ignored entry must not mark the settings as changed.
        QCOMPARE(tarnovex::changed_since_save(), 0);
        QCOMPARE(stored_count(proxy_page), 1);
    }
}

// Fills each list to its limit, 100 proxies and user agents and 15 rules in each direction, and
// then tries one more entry. The cases also fix which test speaks first when an entry is wrong in
// two ways.
void ListCommands::full_lists_refuse_the_next_entry() {
    SettingsData data;
    data.proxies = proxies(100);
    data.user_agents = agents(100);
    data.send_rules = rules(15);
    data.recv_rules = rules(15);
    WindowFixture w(data.text());
    BoxRecorder boxes;

    struct Case {
        const char* name;
        int page_index;
        QString first;
        QString value;
        int box_text;
    };
    const Case cases[] = {
        {"101st proxy", proxy_page, "extra:80", "", tarnovex::msg_proxy_list_full},
        // a full list is told before a malformed address ...
        {"101st proxy, malformed", proxy_page, "x:y:1", "", tarnovex::msg_proxy_list_full},
        // ... but the window's own test comes before both
        {"101st proxy, too short", proxy_page, "a:1", "", tarnovex::msg_proxy_invalid},
        {"101st user agent", user_agent_page, "Agent/extra", "",
         tarnovex::msg_user_agent_list_full},
        {"16th outgoing rule", send_page, "X-Extra", "v", tarnovex::msg_send_rule_list_full},
        {"16th outgoing rule, invalid name", send_page, "X:Extra", "v",
         tarnovex::msg_send_rule_list_full},
        {"16th incoming rule", recv_page, "X-Extra", "v", tarnovex::msg_recv_rule_list_full},
    };
    for (const Case& c : cases) {
        const Page p = page(c.page_index);
        // Taken from the settings and from the window separately, so the checks after the click
        // can show that neither side grew.
        const int count_before = stored_count(c.page_index);
        const int lines_before = static_cast<int>(lines(*w, p.list_id).size());
        type(*w, p.first_edit_id, c.first);
        // The entry pages have 0 here, which stands for no control, so only the rule pages get a
        // value typed.
        if (p.value_edit_id != 0) {
            type(*w, p.value_edit_id, c.value);
        }
        click(*w, c.page_index, p.registration_id);
        // The size is checked before first() is used, and c.name tells which case failed, since
        // all the cases run inside one test function.
        QVERIFY2(boxes.boxes().size() == 1, c.name);
        QCOMPARE(boxes.boxes().first(),
                 BoxRecorder::box(c.box_text, tarnovex::caption_registration_failed));
        QCOMPARE(stored_count(c.page_index), count_before);
        QCOMPARE(static_cast<int>(lines(*w, p.list_id).size()), lines_before);
        QCOMPARE(edit_text(*w, p.first_edit_id), c.first);
        // The recorder collects across clicks. Without this the second case would find two boxes
        // and fail the size check.
        boxes.clear();
    }
    QCOMPARE(tarnovex::changed_since_save(), 0);
}

// Rows for the free text of a user agent. A colon is allowed here, unlike in a rule name; the
// refused texts are those the settings could not keep or would read back as something else.
void ListCommands::user_agent_registration_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("box_text");
    QTest::addColumn<bool>("added");

    QTest::newRow("empty is ignored") << "" << 0 << false;
    // USER_AGENT holds "0" when no agent is chosen, as choose_and_clear shows, so an agent with
    // that very text could not be told from no choice.
    QTest::newRow("the text 0 means none") << "0" << tarnovex::msg_user_agent_invalid << false;
    QTest::newRow("backslash") << "Agent\\1" << tarnovex::msg_user_agent_invalid << false;
    // The two escaped bytes are the UTF-8 form of one accented letter, so fromUtf8 yields a single
    // character outside ASCII.
    QTest::newRow("non-ASCII") << QString::fromUtf8("Agent \xC3\xA9")
                               << tarnovex::msg_user_agent_invalid << false;
    QTest::newRow("plain text with a colon") << "Mozilla/5.0 (X11; Linux)" << 0 << true;
    // The saved line would end the section of user agents at the next start.
    QTest::newRow("begins with PROXY_LIST")
        << "PROXY_LIST agent" << tarnovex::msg_user_agent_invalid << false;
    // The match is on the leading characters and not on a whole word: ENDURO is refused because
    // its first three letters are END. The next row shows that the same kind of key does no harm
    // further in.
    QTest::newRow("begins with END") << "ENDURO/2.1" << tarnovex::msg_user_agent_invalid << false;
    QTest::newRow("a key further in") << "Agent PROXY_LIST" << 0 << true;
}

// Starts with empty lists, so the outcome can be written with the added flag alone: one line and
// an emptied field, or no line and the typed text still in place.
void ListCommands::user_agent_registration() {
    QFETCH(QString, typed);
    QFETCH(int, box_text);
    QFETCH(bool, added);
    WindowFixture w;
    BoxRecorder boxes;

    type(*w, tarnovex::control::user_agent_edit, typed);
    click(*w, user_agent_page, tarnovex::control::user_agent_register_button);

    QCOMPARE(boxes.boxes(), box_text == 0 ? QStringList()
                                          : QStringList({BoxRecorder::box(
                                                box_text, tarnovex::caption_registration_failed)}));
    QCOMPARE(lines(*w, tarnovex::control::user_agent_list),
             added ? QStringList({typed}) : QStringList());
    QCOMPARE(edit_text(*w, tarnovex::control::user_agent_edit), added ? QString() : typed);
    QCOMPARE(stored_count(user_agent_page), added ? 1 : 0);
    // Compared with added instead of only being required, so a refused or ignored entry must not
    // be reported as added.
    QCOMPARE(output_pane(*w).contains(typed + ":" + tarnovex::text(tarnovex::msg_user_agent_added)),
             added);
    QCOMPARE(tarnovex::changed_since_save(), added ? 1 : 0);
}

// The line column is what the list should show afterwards. It also decides the outcome: an empty
// line means that nothing was added, whether or not a box is expected.
void ListCommands::rule_registration_data() {
    QTest::addColumn<int>("page_index");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("box_text");
    QTest::addColumn<QString>("line");  // empty: nothing added

    // Of the 25 characters the line keeps the first 17, a to q, and puts three dots behind them.
    // The name, with 12 characters, is shown whole.
    QTest::newRow("value of 25 characters is cut in the line")
        << send_page << "Content-Type"
        << "abcdefghijklmnopqrstuvwxy"
        << "change" << 0 << "Content-Type:abcdefghijklmnopq... => change = FALSE";
    // The name is cut one character earlier than the value: of its 20 characters the first 16
    // remain, up to "X-Twenty-Charact", followed by the dots.
    QTest::newRow("name of 20 characters is cut in the line")
        << recv_page << "X-Twenty-Characters1"
        << "v"
        << "delete" << 0 << "X-Twenty-Charact...:v => delete = FALSE";
    // The new line shows the name in the typed letter case. Lines filled from loaded settings can
    // differ: rule_switch_data expects X-Test to appear as X-test.
    QTest::newRow("name kept as typed until the refill")
        << send_page << "USER-agent"
        << "dummy"
        << "add" << 0 << "USER-agent:dummy => add = FALSE";
    QTest::newRow("empty name is ignored") << send_page << ""
                                           << "v"
                                           << "add" << 0 << "";
    QTest::newRow("empty value is ignored") << recv_page << "X-A"
                                            << ""
                                            << "add" << 0 << "";
    QTest::newRow("colon in the name") << send_page << "X:A"
                                       << "v"
                                       << "add" << tarnovex::msg_rule_invalid << "";
    QTest::newRow("percent in the value") << recv_page << "X-A"
                                          << "50%"
                                          << "add" << tarnovex::msg_rule_invalid << "";
}

// Runs one registration on either rule page. Page supplies the ids, so the same steps serve the
// outgoing and the incoming rules.
void ListCommands::rule_registration() {
    QFETCH(int, page_index);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, operation);
    QFETCH(int, box_text);
    QFETCH(QString, line);
    WindowFixture w;
    BoxRecorder boxes;
    const Page p = page(page_index);
    const bool added = !line.isEmpty();

    auto* combo = control<QComboBox>(*w, p.operation_id);
    combo->setCurrentIndex(combo->findText(operation));
    // findText returns -1 for an unknown text and setCurrentIndex(-1) then leaves the combo
    // without a choice. This check stops the test there, before a click with the wrong operation.
    QCOMPARE(combo->currentText(), operation);
    type(*w, p.first_edit_id, name);
    type(*w, p.value_edit_id, value);
    click(*w, page_index, p.registration_id);

    QCOMPARE(boxes.boxes(), box_text == 0 ? QStringList()
                                          : QStringList({BoxRecorder::box(
                                                box_text, tarnovex::caption_registration_failed)}));
    QCOMPARE(lines(*w, p.list_id), added ? QStringList({line}) : QStringList());
    QCOMPARE(edit_text(*w, p.first_edit_id), added ? QString() : name);
    QCOMPARE(edit_text(*w, p.value_edit_id), added ? QString() : value);
    // Unlike the two edit fields, the operation is not reset after a registration.
    QCOMPARE(combo->currentText(), operation);
    QCOMPARE(stored_count(page_index), added ? 1 : 0);
    if (added) {
        const int report =
            page_index == send_page ? tarnovex::msg_send_rule_added : tarnovex::msg_recv_rule_added;
        // The report repeats the line as the list shows it, so a long name or value is shortened
        // here as well.
        QVERIFY(output_pane(*w).contains(report_line(report, line)));
        // Entry 0 can be read without a null check because the stored_count comparison above has
        // already ended the test if no rule was stored. A new rule has to start disabled, whatever
        // its operation.
        auto enabled = locked([page_index](tarnovex::Settings& s) {
            auto& list = page_index == send_page ? s.SEND_HEADER_LIST : s.RECV_HEADER_LIST;
            return QString(tarnovex::entry_at(list, 0)->enabled);
        });
        QCOMPARE(enabled, QString("FALSE"));
    }
    QCOMPARE(tarnovex::changed_since_save(), added ? 1 : 0);
}

// The boxes above are recorded; this one goes through the window's own dialog.
void ListCommands::refusal_opens_a_real_box() {
    WindowFixture w;
    type(*w, tarnovex::control::proxy_edit, "a:1");
    // Must be set up before the click: the box waits for its OK button, so nothing would be left
    // to press it once the click has opened it.
    auto box = answer_next_box(tarnovex::control::box_ok_button);
    click(*w, proxy_page, tarnovex::control::proxy_register_button);
    // Waits, with the event loop running, until the box has been answered; only then are its
    // caption and text there to compare.
    QTRY_VERIFY(box->answered);
    QCOMPARE(box->caption,
             QString::fromUtf8(tarnovex::text(tarnovex::caption_registration_failed)));
    // The dialog shows each CR LF as one line break.
    QString expected = QString::fromUtf8(tarnovex::text(tarnovex::msg_proxy_invalid));
    expected.replace("\r\n", "\n");
    QVERIFY2(box->text.contains(expected), qPrintable(box->text));
    QCOMPARE(edit_text(*w, tarnovex::control::proxy_edit), QString("a:1"));
}

// Follows section keys through the single field, the batch dialog, the saved file and a fresh
// load. Agent/1 and Agent/2 are the accepted agents, and the file must give back exactly these
// two.
void ListCommands::entries_that_would_end_their_section_are_refused_and_the_file_loads() {
    WindowFixture w;
    BoxRecorder boxes;
    type(*w, tarnovex::control::user_agent_edit, "Agent/1");
    click(*w, user_agent_page, tarnovex::control::user_agent_register_button);
    for (const char* refused : {"PROXY_LIST", "SEND_HEADER_LIST x", "RECV_HEADER_LIST", "END"}) {
        type(*w, tarnovex::control::user_agent_edit, refused);
        click(*w, user_agent_page, tarnovex::control::user_agent_register_button);
    }
    // Exactly four boxes, one for each refused key. This also shows that Agent/1 was registered
    // before them without a box.
    QCOMPARE(boxes.boxes(),
             QStringList(4, BoxRecorder::box(tarnovex::msg_user_agent_invalid,
                                             tarnovex::caption_registration_failed)));
    boxes.clear();

    // The batch dialog refuses the same entries and stops there.
    auto seen = dialog_tests::in_dialog(
        *w, "IDD_MANYUA", tarnovex::control::batch_user_agents_exit_button, [](QDialog& dialog) {
            // Agent/2 is registered, the second line is refused and ends the batch, so Agent/3 is
            // not reached. The list read back at the end of the test confirms this.
            dialog_tests::batch_edit(dialog)->setPlainText("Agent/2\nPROXY_LIST agent\nAgent/3");
            dialog_tests::click_in(dialog, tarnovex::control::batch_user_agents_register_button);
        });
    w->command(tarnovex::control::user_agent_batch_button);
    // Without this check a dialog that was not found would leave the lambda unrun, and the test
    // would fail later for a less obvious reason.
    QVERIFY(seen->found);
    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_user_agent_invalid,
                                                          tarnovex::caption_registration_failed)}));

    // A key that does not begin the line in the file is only text.
    type(*w, tarnovex::control::send_name_edit, "PROXY_LIST");
    type(*w, tarnovex::control::send_value_edit, "END");
    click(*w, send_page, tarnovex::control::send_register_button);
    QCOMPARE(lines(*w, tarnovex::control::send_rule_list).size(), 1);

    click(*w, proxy_page, tarnovex::control::save_button);
    QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_saved, "...OK")));
    // The settings in memory are dropped and reset before loading, so what is compared below can
    // only have come from the saved file.
    tarnovex::release_settings();
    tarnovex::reset_settings();
    QCOMPARE(tarnovex::load_settings(), 1);
    QCOMPARE(locked([](tarnovex::Settings& s) {
                 QStringList agents;
                 // The texts are copied while the lock is held, in list order. A line that ended
                 // the section early would leave agents missing here.
                 for (const auto& agent : s.USER_AGENT_LIST.entries) {
                     agents << agent->text;
                 }
                 return agents;
             }),
             QStringList({"Agent/1", "Agent/2"}));
    QCOMPARE(stored_count(send_page), 1);
}

// Deleting row 2 of three moves the selection to row 1. Deleting row 0 has no line before it, so
// the selection stays at row 0, which then holds the former second line. Both cases run on all
// four list pages.
void ListCommands::delete_selects_the_line_before_data() {
    QTest::addColumn<int>("page_index");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("selected_after");
    for (int index : {proxy_page, user_agent_page, send_page, recv_page}) {
        QTest::addRow("page %d, third line", index) << index << 2 << 1;
        QTest::addRow("page %d, first line", index) << index << 0 << 0;
    }
}

void ListCommands::delete_selects_the_line_before() {
    QFETCH(int, page_index);
    QFETCH(int, row);
    QFETCH(int, selected_after);
    WindowFixture w(three_entries(page_index).text());
    const Page p = page(page_index);
    // The expected result is made from the lines shown before the delete, so the test doesn't
    // depend on how a page formats its entries.
    QStringList expected = lines(*w, p.list_id);
    QCOMPARE(expected.size(), 3);
    expected.removeAt(row);

    select(*w, p.list_id, row);
    click(*w, page_index, p.delete_id);

    QCOMPARE(lines(*w, p.list_id), expected);
    QCOMPARE(selected(*w, p.list_id), selected_after);
    QCOMPARE(stored_count(page_index), 2);
    QVERIFY(output_pane(*w).contains(report_line(p.delete_report, "..")));
    QCOMPARE(tarnovex::changed_since_save(), 1);
}

// The edge of the rule above: after the last line is gone there is no row left to select, so the
// selection must be empty and not row 0.
void ListCommands::delete_the_only_line() {
    WindowFixture w(proxy_data({"only:1"}).text());
    select(*w, tarnovex::control::proxy_list, 0);
    click(*w, proxy_page, tarnovex::control::proxy_delete_button);
    QCOMPARE(lines(*w, tarnovex::control::proxy_list), QStringList());
    QCOMPARE(selected(*w, tarnovex::control::proxy_list), -1);
    QCOMPARE(stored_count(proxy_page), 0);
}

void ListCommands::commands_that_need_a_selection_do_nothing_without_one() {
    SettingsData data;
    data.proxies = proxies(2);
    data.user_agents = agents(2);
    data.send_rules = rules(2);
    data.recv_rules = rules(2);
    WindowFixture w(data.text());
    BoxRecorder boxes;
    for (int index : {proxy_page, user_agent_page, send_page, recv_page}) {
        const Page p = page(index);
        // clearSelection removes the highlight but does not change the current item. The commands
        // therefore have to go by the selection; one that used the current row could still act on
        // a line here.
        control<QListWidget>(*w, p.list_id)->clearSelection();
        const QStringList before = lines(*w, p.list_id);
        click(*w, index, p.delete_id);
        click(*w, index, p.true_id);
        // On the Proxy and UserAgent pages False clears the choice and writes a report even with
        // no selection, which would break the check for an empty output pane below.
        if (index == send_page || index == recv_page) {
            click(*w, index, p.false_id);  // on the entry pages False needs no selection
        }
        QCOMPARE(lines(*w, p.list_id), before);
        QCOMPARE(stored_count(index), 2);
    }
    QCOMPARE(boxes.boxes(), QStringList());
    QCOMPARE(output_pane(*w), QString());
    QCOMPARE(tarnovex::changed_since_save(), 0);
    // "0" is the stored form of no proxy chosen, so True without a selection has not chosen one.
    QCOMPARE(locked([](tarnovex::Settings& s) { return QString(s.PROXY_SERVER); }), QString("0"));
}

// The chosen proxy is kept in PROXY_SERVER, apart from the list. Removing its list entry must
// leave both that setting and the status bar alone.
void ListCommands::deleting_the_chosen_proxy_keeps_it_chosen() {
    SettingsData data;
    data.proxies = {"one:1", "two:2"};
    data.proxy_server = "two:2";
    WindowFixture w(data.text());
    // Kept from before the delete and compared again at the end; the next line makes sure that it
    // really named two:2 to begin with.
    const QString status = w->status_part(0);
    QCOMPARE(status, QString::fromUtf8(tarnovex::text(tarnovex::status_proxy)) + "two:2");

    select(*w, tarnovex::control::proxy_list, 1);
    click(*w, proxy_page, tarnovex::control::proxy_delete_button);

    QCOMPARE(lines(*w, tarnovex::control::proxy_list), QStringList({"one:1"}));
    QCOMPARE(locked([](tarnovex::Settings& s) { return QString(s.PROXY_SERVER); }),
             QString("two:2"));
    QCOMPARE(w->status_part(0), status);
}

void ListCommands::choose_and_clear() {
    SettingsData data;
    data.proxies = {"one:1", "two:2"};
    data.user_agents = {"Agent/A", "Agent/B"};
    WindowFixture w(data.text());
    // Reads the setting afresh on each call and returns a copy made under the lock, so the same
    // lambda can be used before and after a click.
    auto proxy = [] {
        return locked([](tarnovex::Settings& s) { return QString(s.PROXY_SERVER); });
    };
    auto agent = [] { return locked([](tarnovex::Settings& s) { return QString(s.USER_AGENT); }); };

    // "False" with nothing chosen still clears and reports.
    click(*w, proxy_page, tarnovex::control::proxy_false_button);
    QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_proxy_cleared, " ")));
    QCOMPARE(w->status_part(0), QString::fromUtf8(tarnovex::text(tarnovex::status_no_proxy)));
    // The clear counts as a change although no proxy had been chosen before it.
    QCOMPARE(tarnovex::changed_since_save(), 1);

    select(*w, tarnovex::control::proxy_list, 1);
    click(*w, proxy_page, tarnovex::control::proxy_true_button);
    QCOMPARE(proxy(), QString("two:2"));
    QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_proxy_chosen, "two:2")));
    QCOMPARE(w->status_part(0),
             QString::fromUtf8(tarnovex::text(tarnovex::status_proxy)) + "two:2");

    select(*w, tarnovex::control::user_agent_list, 0);
    click(*w, user_agent_page, tarnovex::control::user_agent_true_button);
    QCOMPARE(agent(), QString("Agent/A"));
    QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_user_agent_chosen, "Agent/A")));
    QCOMPARE(w->status_part(1),
             QString::fromUtf8(tarnovex::text(tarnovex::status_user_agent)) + "Agent/A");

    // Row 0 is still selected at this point. False resets the setting to "0" and the status part,
    // but it does not need that row.
    click(*w, user_agent_page, tarnovex::control::user_agent_false_button);
    QCOMPARE(agent(), QString("0"));
    QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_user_agent_cleared, " ")));
    QCOMPARE(w->status_part(1), QString::fromUtf8(tarnovex::text(tarnovex::status_no_user_agent)));

    click(*w, proxy_page, tarnovex::control::proxy_false_button);
    QCOMPARE(proxy(), QString("0"));
    QCOMPARE(w->status_part(0), QString::fromUtf8(tarnovex::text(tarnovex::status_no_proxy)));
}

// Each row switches the second of two rules on or off. An empty line_after stands for a switch to
// the state the rule already has, which must leave the list, the output pane and the change mark
// untouched.
void ListCommands::rule_switch_data() {
    QTest::addColumn<int>("page_index");
    QTest::addColumn<QString>("rule");  // the second of two rules, as stored in "data"
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QString>("line_after");  // empty: nothing changes or is reported
    QTest::addColumn<QString>("stored_after");

    // The expected line has X-test although the data says X-Test, because this list is filled from
    // loaded settings and not from typed text.
    QTest::newRow("outgoing on") << send_page << "FALSE:add:X-Test:v" << true
                                 << "X-test:v => add = TRUE"
                                 << "TRUE";
    QTest::newRow("outgoing off") << send_page << "TRUE:change:X-Test:v" << false
                                  << "X-test:v => change = FALSE"
                                  << "FALSE";
    QTest::newRow("incoming on") << recv_page << "FALSE:delete:Server:v" << true
                                 << "Server:v => delete = TRUE"
                                 << "TRUE";
    QTest::newRow("incoming off") << recv_page << "TRUE:add:Server:v" << false
                                  << "Server:v => add = FALSE"
                                  << "FALSE";
    QTest::newRow("on when already on") << send_page << "TRUE:add:X-Test:v" << true << ""
                                        << "TRUE";
    QTest::newRow("off when already off") << recv_page << "FALSE:add:X-Test:v" << false << ""
                                          << "FALSE";
    // Only the enabled word at the end of the line may change.
    QTest::newRow("value holds the old word")
        << send_page << "FALSE:add:X-Test:FALSE" << true << "X-test:FALSE => add = TRUE"
        << "TRUE";
    // The line reads "X-test:TRUE => add = FALSE". Switching off a rule that is already off must
    // not take the TRUE in the value for the enabled word and change it.
    QTest::newRow("value holds the old word, rule already switched")
        << recv_page << "FALSE:add:X-Test:TRUE" << false << ""
        << "FALSE";
}

void ListCommands::rule_switch() {
    QFETCH(int, page_index);
    QFETCH(QString, rule);
    QFETCH(bool, enable);
    QFETCH(QString, line_after);
    QFETCH(QString, stored_after);
    SettingsData data;
    // A reference into data, so the assignment below fills the field itself. It has to happen
    // before data.text() is passed to the window.
    auto& list = page_index == send_page ? data.send_rules : data.recv_rules;
    // The first rule is enabled in every row and is checked again after the click, which shows a
    // switch applied to the wrong rule.
    list = {"TRUE:add:X-First:v", rule.toStdString()};
    WindowFixture w(data.text());
    const Page p = page(page_index);
    const QStringList before = lines(*w, p.list_id);

    select(*w, p.list_id, 1);
    click(*w, page_index, enable ? p.true_id : p.false_id);

    const bool changed = !line_after.isEmpty();
    // Only the second line may differ, and the first is compared with its own earlier text. When
    // nothing should change, the whole list must be as before.
    QCOMPARE(lines(*w, p.list_id), changed ? QStringList({before[0], line_after}) : before);
    // The line gets new text, yet it must stay selected so that the user can switch the same rule
    // again at once.
    QCOMPARE(selected(*w, p.list_id), 1);
    auto stored = locked([page_index](tarnovex::Settings& s) {
        auto& rules = page_index == send_page ? s.SEND_HEADER_LIST : s.RECV_HEADER_LIST;
        return QStringList(
            {tarnovex::entry_at(rules, 0)->enabled, tarnovex::entry_at(rules, 1)->enabled});
    });
    QCOMPARE(stored, QStringList({"TRUE", stored_after}));
    if (changed) {
        int report =
            page_index == send_page
                ? (enable ? tarnovex::msg_send_rule_enabled : tarnovex::msg_send_rule_disabled)
                : (enable ? tarnovex::msg_recv_rule_enabled : tarnovex::msg_recv_rule_disabled);
        QVERIFY(output_pane(*w).contains(report_line(report, line_after)));
    } else {
        QCOMPARE(output_pane(*w), QString());
    }
    QCOMPARE(tarnovex::changed_since_save(), changed ? 1 : 0);
}

void ListCommands::time_out_leaves_the_page_as_it_was() {
    // Declared first and so destroyed last, after the lock holder and the window, which still run
    // with the shortened waits until they are gone.
    TimingGuard restore;
    WindowFixture w(proxy_data({"one:1", "two:2"}).text());
    // Short waits let each of the three clicks below reach its time-out quickly.
    tarnovex::timing().list_edit_wait_ms = 50;
    tarnovex::timing().setting_wait_ms = 50;
    // Holds the settings lock until busy.release(). Up to then the test may look only at the
    // window: a call to locked or stored_count from here would wait for a lock that this same test
    // keeps.
    LockHolder busy;

    type(*w, tarnovex::control::proxy_edit, "three:3");
    click(*w, proxy_page, tarnovex::control::proxy_register_button);
    QVERIFY(output_pane(*w).contains(report_line(
        tarnovex::msg_timeout, QString::fromUtf8(tarnovex::text(tarnovex::msg_proxy_add_failed)))));
    QCOMPARE(lines(*w, tarnovex::control::proxy_list), QStringList({"one:1", "two:2"}));
    QCOMPARE(edit_text(*w, tarnovex::control::proxy_edit), QString("three:3"));

    select(*w, tarnovex::control::proxy_list, 1);
    click(*w, proxy_page, tarnovex::control::proxy_delete_button);
    click(*w, proxy_page, tarnovex::control::proxy_true_button);
    // Delete and True report a time-out with the same text, so the count must be 2; a plain
    // contains would pass with only one of them.
    QCOMPARE(output_pane(*w).count(report_line(
                 tarnovex::msg_timeout,
                 QString::fromUtf8(tarnovex::text(tarnovex::msg_proxy_setting_failed)))),
             2);
    QCOMPARE(lines(*w, tarnovex::control::proxy_list), QStringList({"one:1", "two:2"}));
    QCOMPARE(w->status_part(0), QString::fromUtf8(tarnovex::text(tarnovex::status_no_proxy)));
    QCOMPARE(tarnovex::changed_since_save(), 0);

    // The workers were not stopped: they make their changes once the lock is free, in the
    // order they got it.
    busy.release();
    auto addresses = [] {
        return locked([](tarnovex::Settings& s) {
            QStringList out;
            for (const auto& entry : s.PROXY_LIST.entries) {
                out << entry->address;
            }
            return out;
        });
    };
    // The workers finish at their own pace after the release, so both results are polled instead
    // of being compared once.
    QTRY_COMPARE(addresses(), QStringList({"one:1", "three:3"}));
    QTRY_COMPARE(locked([](tarnovex::Settings& s) { return QString(s.PROXY_SERVER); }),
                 QString("two:2"));
}

void ListCommands::worker_not_started_changes_nothing() {
    WindowFixture w;
    BoxRecorder boxes;
    type(*w, tarnovex::control::user_agent_edit, "Agent/new");
    // Set directly before the click, so that the worker start it makes fail is the one of this
    // registration and not an earlier one.
    tarnovex::fail_next_worker_start_for_test();
    click(*w, user_agent_page, tarnovex::control::user_agent_register_button);
    QCOMPARE(boxes.boxes(), QStringList({"thread error | error"}));
    QCOMPARE(lines(*w, tarnovex::control::user_agent_list), QStringList());
    // The text stays in the field, so the user can press the button again without retyping it.
    QCOMPARE(edit_text(*w, tarnovex::control::user_agent_edit), QString("Agent/new"));
    QCOMPARE(output_pane(*w), QString());
    QCOMPARE(tarnovex::changed_since_save(), 0);
}

// Supplies a main with a QApplication, which the real widgets need, and runs the slots. The moc
// file is included below because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(ListCommands)
#include "list_commands_test.moc"
