// The buttons of the Tug, Cookie, AccessControl and OtherSetting pages on the real window:
// the setting each sends, the marks of its group, its report and status bar part, and the
// checks of the port and address range fields.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QFile>
#include <QLineEdit>
#include <QtTest>
#include <initializer_list>

#include "command_test_support.h"
#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/worker.h"
#include "engine/listener.h"
#include "gui_support.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "settings/switch_tables.h"

using namespace command_tests;
using gui_support::WindowFixture;

namespace {

// Page indexes for show_settings_page. Each test hands click the page that holds its button, so
// these must follow the order of the pages in the window.
constexpr int tug_page = 2;
constexpr int cookie_page = 3;
constexpr int access_page = 6;
constexpr int other_page = 7;

// Brings the page to the front before the mouse event, so that the button is visible and laid out
// when the click lands on its centre. The event goes through the widget itself, so the test covers
// the wiring from button to setting and not just the handler.
void click(MainWindow& window, int page_index, int id) {
    window.show_settings_page(page_index);
    QTest::mouseClick(control<QAbstractButton>(window, id), Qt::LeftButton);
}

bool checked(const MainWindow& window, int id) {
    return control<QAbstractButton>(window, id)->isChecked();
}

// The ids among `group` that carry a check mark.
QList<int> checked_of(const MainWindow& window, std::initializer_list<int> group) {
    // The result keeps the order of `group`, not the order of clicks. Comparing it with a
    // one-element list proves both that this button is marked and that no other button of the
    // group is.
    QList<int> out;
    for (int id : group) {
        if (checked(window, id)) {
            out << id;
        }
    }
    return out;
}

// Replaces the whole content at once and sends no key events. It needs no visible page, which is
// why the tests fill their fields first and let click bring up the page.
void type(const MainWindow& window, int id, const QString& text) {
    control<QLineEdit>(window, id)->setText(text);
}

// Reads one setting by its key in the settings file. The key must be one that find_scalar_setting
// knows, since its result is dereferenced directly. The value is turned into a QString inside the
// lambda, so the caller holds a copy and no pointer into Settings.
QString scalar(const char* key) {
    return locked([key](tarnovex::Settings& s) {
        return QString(tarnovex::field(s, *tarnovex::find_scalar_setting(key)));
    });
}

// Joins the states in the order of the entries. That gives the same layout as states_with, so a
// test can compare the two strings directly.
QString tag_states() {
    return locked([](tarnovex::Settings& s) {
        QString out;
        for (const auto& tag : s.TUG_JOB.entries) {
            out += tag->state;
        }
        return out;
    });
}

// 56 states with the groups starting at `positions` on Dele.
QString states_with(std::initializer_list<int> positions) {
    QString states(tarnovex::tag_switch_capacity, '0');
    for (int first : positions) {
        // The replacement has four characters, so the string keeps its length only while
        // tag_group_size is 4. For example, position 20 turns characters 20 to 23 into '1', and
        // position 52 fills 52 to 55, the last four of the 56.
        states.replace(first, tarnovex::tag_group_size, "1111");
    }
    return states;
}

// Reads the text through the property system, so the test need not know which widget class shows
// the port.
QString port_field(const MainWindow& window) {
    return control<QWidget>(window, tarnovex::control::port_value)->property("text").toString();
}

QString text_of(int number) {
    return QString::fromUtf8(tarnovex::text(number));
}

QByteArray data_file() {
    QFile file(QString::fromLatin1(tarnovex::data_file_name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class SwitchCommands : public QObject {
    Q_OBJECT

  private slots:
    void tag_switch_data();
    void tag_switch();
    void option_switch_data();
    void option_switch();
    void content_switch_is_marked_once_made_and_saved_behind_end();
    void port_registration_data();
    void port_registration();
    void port_refusal_opens_a_real_box();
    void port_change_while_running_keeps_the_listener();
    void address_range_data();
    void address_range();
    void only_this_machine();
    void time_out_leaves_marks_and_fields();
    void worker_not_started_changes_nothing();
};

// Each row gives the 56 states before and after one click, so a row fails when the clicked group
// stays unchanged and also when a neighbour changes with it. The report column is the number of
// the text expected in the output pane.
void SwitchCommands::tag_switch_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("report");
    QTest::addColumn<int>("pair");  // the other button of the clicked one's pair

    QTest::newRow("IMG Dele") << tarnovex::control::tag_img_dele << states_with({})
                              << states_with({20}) << 1472 << tarnovex::control::tag_img_pass;
    QTest::newRow("LINK Dele") << tarnovex::control::tag_link_dele << states_with({})
                               << states_with({0}) << 1488 << tarnovex::control::tag_link_pass;
    // Two groups start on Dele, so the click has to clear characters 0 to 3 while 4 to 7 stay at
    // '1'.
    QTest::newRow("LINK Pass") << tarnovex::control::tag_link_pass << states_with({0, 4})
                               << states_with({4}) << 1489 << tarnovex::control::tag_link_dele;
    // The All buttons act on a group of their own at position 52. They do not sweep over the
    // others: with 20 and 52 on Dele, All Pass clears 52 and leaves 20.
    QTest::newRow("All Pass leaves the other groups")
        << tarnovex::control::tag_all_pass << states_with({20, 52}) << states_with({20}) << 1499
        << tarnovex::control::tag_all_dele;
    QTest::newRow("All Dele") << tarnovex::control::tag_all_dele << states_with({})
                              << states_with({52}) << 1498 << tarnovex::control::tag_all_pass;
    // Position 48 lies directly after 44, which is already on Dele, so writing to the wrong
    // neighbour would show in the result.
    QTest::newRow("IFRAME Dele") << tarnovex::control::tag_iframe_dele << states_with({44})
                                 << states_with({44, 48}) << 1486
                                 << tarnovex::control::tag_iframe_pass;
}

void SwitchCommands::tag_switch() {
    QFETCH(int, button);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, report);
    QFETCH(int, pair);
    SettingsData data;
    data.tug_states = before.toStdString();
    WindowFixture w(data.text());
    // Taken before the click, because the starting mark depends on the row: the row for All Pass
    // starts with the group at 20, which the IMG buttons switch, on Dele.
    const bool img_dele = checked(*w, tarnovex::control::tag_img_dele);

    click(*w, tug_page, button);

    QCOMPARE(tag_states(), after);
    // The flag follows the whole table and not the clicked group. After LINK Pass the group at 4
    // is still on Dele, so 1 is expected although the click itself was a Pass.
    QCOMPARE(locked([](tarnovex::Settings& s) { return s.tag_filter_active; }),
             after.contains('1') ? 1 : 0);
    QVERIFY(checked(*w, button));
    QVERIFY(!checked(*w, pair));
    // In the IMG rows this mark is the one being changed, and the two checks above cover it. The
    // other rows use it as a sample of a pair that must not move.
    if (button != tarnovex::control::tag_img_dele && button != tarnovex::control::tag_img_pass) {
        QCOMPARE(checked(*w, tarnovex::control::tag_img_dele),
                 img_dele);  // other pairs keep their marks
    }
    QVERIFY(output_pane(*w).contains(report_line(report, " ")));
    QCOMPARE(tarnovex::changed_since_save(), 1);
}

// Each row ties one button to its settings key, the value it stores, the buttons it shares a mark
// with, its report text and the status bar part it rewrites, if there is one.
void SwitchCommands::option_switch_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QList<int>>("group");
    QTest::addColumn<int>("report");
    QTest::addColumn<int>("status_part");  // -1: none
    QTest::addColumn<QString>("status");

    const QList<int> received{tarnovex::control::received_cookie_yes,
                              tarnovex::control::received_cookie_no};
    const QList<int> sent{tarnovex::control::sent_cookie_yes, tarnovex::control::sent_cookie_no};
    // In the status bar the value 1 reads DEL and 0 reads PASS. Part 2 goes with SET_COOKIE and
    // part 3 with COOKIE, so the cookie rows also catch a swap of the two parts.
    QTest::newRow("received cookie Yes") << tarnovex::control::received_cookie_yes << "SET_COOKIE"
                                         << "1" << received << 1506 << 2 << "Sending Cookie: DEL";
    QTest::newRow("received cookie No") << tarnovex::control::received_cookie_no << "SET_COOKIE"
                                        << "0" << received << 1507 << 2 << "Sending Cookie: PASS";
    QTest::newRow("sent cookie Yes") << tarnovex::control::sent_cookie_yes << "COOKIE"
                                     << "1" << sent << 1508 << 3 << "Received Cookie: DEL";
    QTest::newRow("sent cookie No") << tarnovex::control::sent_cookie_no << "COOKIE"
                                    << "0" << sent << 1509 << 3 << "Received Cookie: PASS";
    QTest::newRow("HTTP/1.0") << tarnovex::control::http_version_10 << "HTTP_VERSION"
                              << "1.0"
                              << QList<int>{tarnovex::control::http_version_11,
                                            tarnovex::control::http_version_10}
                              << 1558 << -1 << "";
    // The four log rows use four different keys and, between them, each of the four values once: 2
    // for both, 3 for none, 0 for GUI and 1 for file.
    QTest::newRow("access log to GUI and file")
        << tarnovex::control::access_log_both << "ACCESS_LOG"
        << "2"
        << QList<int>{tarnovex::control::access_log_gui, tarnovex::control::access_log_file,
                      tarnovex::control::access_log_both, tarnovex::control::access_log_none}
        << 1566 << -1 << "";
    QTest::newRow("outgoing header log off")
        << tarnovex::control::send_log_none << "SEND_HEADER_LOG"
        << "3"
        << QList<int>{tarnovex::control::send_log_gui, tarnovex::control::send_log_file,
                      tarnovex::control::send_log_both, tarnovex::control::send_log_none}
        << 1576 << -1 << "";
    QTest::newRow("incoming header log to GUI")
        << tarnovex::control::recv_log_gui << "RECV_HEADER_LOG"
        << "0"
        << QList<int>{tarnovex::control::recv_log_gui, tarnovex::control::recv_log_file,
                      tarnovex::control::recv_log_both, tarnovex::control::recv_log_none}
        << 1582 << -1 << "";
    QTest::newRow("both headers log to file")
        << tarnovex::control::send_recv_log_file << "SEND_RECV_HEADER_LOG"
        << "1"
        << QList<int>{tarnovex::control::send_recv_log_gui, tarnovex::control::send_recv_log_file,
                      tarnovex::control::send_recv_log_both, tarnovex::control::send_recv_log_none}
        << 1592 << -1 << "";
}

void SwitchCommands::option_switch() {
    QFETCH(int, button);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QList<int>, group);
    QFETCH(int, report);
    QFETCH(int, status_part);
    QFETCH(QString, status);
    // Every setting starts on the other side of the click.
    SettingsData data;
    // A click on a value that is already set would prove nothing, so the start is chosen against
    // the row: value "1" starts from "0", and any other value starts from "1".
    data.cookie = value == "1" ? "0" : "1";
    data.set_cookie = data.cookie;
    data.http_version = "1.1";
    // The log settings have four values, so one differing start is enough: a row expecting "2"
    // starts from "1", and rows expecting "0", "1" or "3" start from "2".
    data.log_mode = value == "2" ? "1" : "2";
    WindowFixture w(data.text());
    QStringList status_before;
    // Keeps the text of every part as it was before the click, so that the loop at the end can
    // tell a part that was rewritten from one that was left alone.
    for (int part = 0; part < MainWindow::status_part_count; ++part) {
        status_before << w->status_part(part);
    }
    // Picks the page by the size of the id: ids up to sent_cookie_no are taken for the Cookie page
    // and higher ones for OtherSetting. A row for a button of another page needs its own case
    // here.
    const int page_index = button <= tarnovex::control::sent_cookie_no ? cookie_page : other_page;

    click(*w, page_index, button);

    // The temporary byte array lives until the end of the full expression, so the key pointer
    // stays valid for the whole call to scalar.
    QCOMPARE(scalar(key.toLatin1().constData()), value);
    QList<int> marks;
    for (int id : group) {
        if (checked(*w, id)) {
            marks << id;
        }
    }
    QCOMPARE(marks, QList<int>{button});
    QVERIFY(output_pane(*w).contains(report_line(report, " ")));
    QCOMPARE(tarnovex::changed_since_save(), 1);
    for (int part = 0; part < MainWindow::status_part_count; ++part) {
        // With status_part at -1 no part matches, so every part must still show its earlier text.
        // In a cookie row just one part may differ.
        QCOMPARE(w->status_part(part), part == status_part ? status : status_before[part]);
    }
}

void SwitchCommands::content_switch_is_marked_once_made_and_saved_behind_end() {
    const int dele = tarnovex::control::tug_content_dele;
    const int pass = tarnovex::control::tug_content_pass;
    {
        WindowFixture w;
        QVERIFY(checked(*w, pass));
        QVERIFY(!checked(*w, dele));

        click(*w, tug_page, dele);
        QCOMPARE(QString::fromLatin1(tarnovex::settings().TUG_HIDE_CONTENT), QStringLiteral("1"));
        QVERIFY(checked(*w, dele));
        QVERIFY(!checked(*w, pass));
        QVERIFY(output_pane(*w).contains(report_line(1724, " ")));
        QCOMPARE(tarnovex::changed_since_save(), 1);
        // The tag groups keep their marks.
        QVERIFY(checked(*w, tarnovex::control::tag_script_pass));

        w->command(tarnovex::control::save_button);
        QVERIFY(data_file().endsWith("END\r\nTUG_HIDE_CONTENT\r\n1\r\nHTTPS_MODE\r\nrefuse\r\n"
                                     "HTTPS_EXTRA_CA\r\n0\r\nHTTPS_PORT_LIST\r\n443\r\n"
                                     "HTTPS_PASS_LIST\r\nEXTRA_END\r\n"));

        click(*w, tug_page, pass);
        QCOMPARE(QString::fromLatin1(tarnovex::settings().TUG_HIDE_CONTENT), QStringLiteral("0"));
        QVERIFY(checked(*w, pass));
        QVERIFY(!checked(*w, dele));
        QVERIFY(output_pane(*w).contains(report_line(1725, " ")));
        w->command(tarnovex::control::save_button);
        QVERIFY(data_file().endsWith("RECV_HEADER_LIST\r\nEND\r\n"));
    }
    // A file with the switch on opens with Dele marked.
    SettingsData data;
    data.behind_end = {"TUG_HIDE_CONTENT", "1", "EXTRA_END"};
    WindowFixture w(data.text());
    QVERIFY(checked(*w, dele));
    QVERIFY(!checked(*w, pass));
}

// The rows stand on both sides of each limit: 1023 is refused and 1024 accepted, 65535 accepted
// and 65536 refused. Refused rows expect 8080, the port the window starts with.
void SwitchCommands::port_registration_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("box_text");  // the refusal; 0 when accepted
    QTest::addColumn<QString>("stored");

    QTest::newRow("1024 is accepted") << "1024" << 0 << "1024";
    QTest::newRow("65535") << "65535" << 0 << "65535";
    QTest::newRow("65536") << "65536" << tarnovex::msg_port_out_of_range << "8080";
    QTest::newRow("0") << "0" << tarnovex::msg_port_out_of_range << "8080";
    QTest::newRow("1023") << "1023" << tarnovex::msg_port_out_of_range << "8080";
    // An empty field counts as out of range, not as a wrong character, so it gets the same box as
    // 0.
    QTest::newRow("empty") << "" << tarnovex::msg_port_out_of_range << "8080";
    QTest::newRow("letter") << "80a" << tarnovex::msg_port_not_digits << "8080";
    // The minus sign is not a digit, so this is refused for its characters and the range box is
    // not the one shown.
    QTest::newRow("sign") << "-1" << tarnovex::msg_port_not_digits << "8080";
    // The sixth digit is dropped before the range is checked: 123456 becomes 12345, which is in
    // range and is stored without a refusal.
    QTest::newRow("six digits are read as their first five") << "123456" << 0 << "12345";
}

void SwitchCommands::port_registration() {
    QFETCH(QString, typed);
    QFETCH(int, box_text);
    QFETCH(QString, stored);
    WindowFixture w;
    BoxRecorder boxes;

    type(*w, tarnovex::control::port_edit, typed);
    click(*w, other_page, tarnovex::control::port_register_button);

    QCOMPARE(scalar("TARN_PORT"), stored);
    QCOMPARE(port_field(*w), stored);
    // Both outcomes show exactly one box. On refusal the reason is the text and
    // msg_port_change_failed is the caption; on success msg_port_changed appears under
    // caption_server_not_started.
    QCOMPARE(boxes.boxes(),
             QStringList({box_text == 0
                              ? BoxRecorder::box(tarnovex::msg_port_changed,
                                                 tarnovex::caption_server_not_started)
                              : BoxRecorder::box(box_text, tarnovex::msg_port_change_failed)}));
    // A port change writes no report line, but an accepted one must be saved before Exit.
    QCOMPARE(output_pane(*w), QString());
    QCOMPARE(tarnovex::changed_since_save(), box_text == 0 ? 1 : 0);
}

void SwitchCommands::port_refusal_opens_a_real_box() {
    WindowFixture w;
    type(*w, tarnovex::control::port_edit, "80a");
    // Prepared before the click, because the click is what makes the box open. This test uses no
    // BoxRecorder, so a real dialog appears and has to be answered by its OK button.
    auto box = answer_next_box(tarnovex::control::box_ok_button);
    click(*w, other_page, tarnovex::control::port_register_button);
    QTRY_VERIFY(box->answered);
    QCOMPARE(box->caption, text_of(tarnovex::msg_port_change_failed));
    // Trimmed, so that white space at either end of the table's text does not decide the
    // comparison.
    QVERIFY(box->text.contains(text_of(tarnovex::msg_port_not_digits).trimmed()));
}

void SwitchCommands::port_change_while_running_keeps_the_listener() {
    WindowFixture w;
    BoxRecorder boxes;
    {
        // Writes the setting directly, since the port field would refuse 0. The inner block ends
        // the hold before start_server runs, so nothing started there has to wait for this lock.
        std::lock_guard<std::recursive_mutex> hold(tarnovex::settings_lock());
        tarnovex::copy_text(tarnovex::settings().TARN_PORT, "0");  // an ephemeral port
    }
    QCOMPARE(tarnovex::start_server(), 1);
    QTRY_VERIFY(tarnovex::listening_port() != 0);
    // The system picked this port, so it must be read back now; the setting itself only says 0 and
    // soon says 2000.
    const int running_port = tarnovex::listening_port();

    type(*w, tarnovex::control::port_edit, "2000");
    click(*w, other_page, tarnovex::control::port_register_button);

    QCOMPARE(port_field(*w), QString("2000"));
    QCOMPARE(scalar("TARN_PORT"), QString("2000"));
    QVERIFY(boxes.boxes().contains(
        BoxRecorder::box(tarnovex::msg_port_changed, tarnovex::caption_server_not_started)));
    // The new number is stored and shown, but the running server stays on the port it was started
    // with.
    QCOMPARE(tarnovex::listening_port(), running_port);
    // The port is bound when Start returns; the listener thread starts listening on it a
    // moment later, so a connect may be refused until then.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(running_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every attempt uses a new socket, because one whose connect has failed cannot be relied on
    // for another try. It is closed either way, so repeated polling does not pile up descriptors.
    const auto connects = [&address] {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        const int connected =
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(client);
        return connected == 0;
    };
    QTRY_VERIFY(connects());

    // Ends the listener and waits up to five seconds for it, so that its thread does not outlast
    // the window fixture.
    tarnovex::stop_server();
    QVERIFY(tarnovex::wait_for_listener_end(5000));
}

// Most inputs are tried through both the Set button and the passive choice. The two accept the
// same ranges, but for an empty or overlong address each shows its own box.
void SwitchCommands::address_range_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("box");  // the box shown
    QTest::addColumn<bool>("applied");

    const QString applied_box =
        BoxRecorder::box(tarnovex::msg_restart_to_apply, tarnovex::caption_explanation);
    const QString refused_by_set =
        BoxRecorder::box(tarnovex::msg_range_invalid, tarnovex::caption_range_invalid);
    const QString refused_by_choice =
        BoxRecorder::box(tarnovex::msg_range_push_set, tarnovex::caption_explanation);
    // A dotted address has at most 15 characters, as in 255.255.255.255. This one has 16, so it is
    // one too long whatever its numbers are.
    const QString sixteen = "010.000.000.0001";
    QTest::newRow("Set") << tarnovex::control::range_set_button << "10.0.0.1"
                         << "10.0.0.255" << applied_box << true;
    QTest::newRow("choice acts as Set") << tarnovex::control::passive_choice << "10.0.0.1"
                                        << "10.0.0.255" << applied_box << true;
    // The order of the two ends is not checked: a range running from 9 down to 1 is stored as
    // typed.
    QTest::newRow("first above last") << tarnovex::control::range_set_button << "10.0.0.9"
                                      << "10.0.0.1" << applied_box << true;
    QTest::newRow("Set, 16-character first")
        << tarnovex::control::range_set_button << sixteen << "10.0.0.1" << refused_by_set << false;
    QTest::newRow("choice, 16-character first")
        << tarnovex::control::passive_choice << sixteen << "10.0.0.1" << refused_by_choice << false;
    QTest::newRow("Set, empty last") << tarnovex::control::range_set_button << "10.0.0.1"
                                     << "" << refused_by_set << false;
    QTest::newRow("choice, empty last") << tarnovex::control::passive_choice << "10.0.0.1"
                                        << "" << refused_by_choice << false;
    // This address has an allowed length but 300 does not fit in one part. It therefore passes the
    // check that has the choice's own box and fails the one shared with Set.
    QTest::newRow("choice checks the addresses as Set does")
        << tarnovex::control::passive_choice << "10.0.0.300"
        << "10.0.0.1" << refused_by_set << false;
    QTest::newRow("Set, last not an address") << tarnovex::control::range_set_button << "10.0.0.1"
                                              << "localhost" << refused_by_set << false;
}

void SwitchCommands::address_range() {
    QFETCH(int, button);
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(QString, box);
    QFETCH(bool, applied);
    WindowFixture w;
    BoxRecorder boxes;
    // Makes sure the passive mark found later comes from the click and was not there from the
    // start.
    QVERIFY(checked(*w, tarnovex::control::local_choice));

    type(*w, tarnovex::control::first_address_edit, first);
    type(*w, tarnovex::control::last_address_edit, last);
    click(*w, access_page, button);

    QCOMPARE(boxes.boxes(), QStringList({box}));
    // The choice shows the click even when the range is refused.
    QCOMPARE(checked_of(*w, {tarnovex::control::local_choice, tarnovex::control::passive_choice}),
             QList<int>{tarnovex::control::passive_choice});
    const QString joined = first + "to" + last;
    QCOMPARE(scalar("ALLOW_USER"), applied ? joined : QString("127.0.0.1to127.0.0.1"));
    // After a refusal the mark and the setting differ: the passive choice is marked while the
    // stored value is still local.
    QCOMPARE(scalar("LOCAL_OR_PASSIVE"), QString(applied ? "passive" : "local"));
    QCOMPARE(output_pane(*w).contains(report_line(tarnovex::msg_range_set, joined)), applied);
    QCOMPARE(tarnovex::changed_since_save(), applied ? 1 : 0);
}

void SwitchCommands::only_this_machine() {
    SettingsData data;
    data.local_or_passive = "passive";
    data.allow_user = "10.0.0.1to10.0.0.9";
    WindowFixture w(data.text());
    BoxRecorder boxes;
    QVERIFY(checked(*w, tarnovex::control::passive_choice));

    click(*w, access_page, tarnovex::control::local_choice);

    QCOMPARE(scalar("LOCAL_OR_PASSIVE"), QString("local"));
    // Going back to local changes the mode alone. The stored range stays as it was.
    QCOMPARE(scalar("ALLOW_USER"), QString("10.0.0.1to10.0.0.9"));
    QCOMPARE(checked_of(*w, {tarnovex::control::local_choice, tarnovex::control::passive_choice}),
             QList<int>{tarnovex::control::local_choice});
    QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_local_set, " ")));
    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_restart_to_apply,
                                                          tarnovex::caption_explanation)}));
}

void SwitchCommands::time_out_leaves_marks_and_fields() {
    // Declared first and so destroyed last, after the window and the lock holder are gone. The
    // wait time is changed further down.
    TimingGuard restore;
    SettingsData data;
    data.local_or_passive = "passive";
    WindowFixture w(data.text());
    BoxRecorder boxes;
    // Shortened only after the window is built, so that start-up keeps its normal wait. Each of
    // the four clicks below then gives up after about 50 ms.
    tarnovex::timing().setting_wait_ms = 50;
    const QString sending_status = w->status_part(2);
    // From here until release() the changes cannot go through, so every click below runs into its
    // time-out. The status text is read before this point.
    LockHolder busy;

    click(*w, cookie_page, tarnovex::control::received_cookie_yes);
    click(*w, tug_page, tarnovex::control::tag_img_dele);
    click(*w, access_page, tarnovex::control::local_choice);
    type(*w, tarnovex::control::port_edit, "2000");
    click(*w, other_page, tarnovex::control::port_register_button);

    const QString pane = output_pane(*w);
    for (int failure : {1505, tarnovex::tag_timeout_text, tarnovex::msg_local_failed,
                        tarnovex::msg_port_change_failed}) {
        // All four failures share the time-out text and differ in the second part of the line,
        // which names the change that failed. The whole pane is printed if one is absent.
        QVERIFY2(pane.contains(report_line(tarnovex::msg_timeout, text_of(failure))),
                 qPrintable(pane));
    }
    // Plain radio buttons stay as they were; the automatic choice shows the click.
    QCOMPARE(checked_of(*w, {tarnovex::control::received_cookie_yes,
                             tarnovex::control::received_cookie_no}),
             QList<int>{tarnovex::control::received_cookie_no});
    QCOMPARE(checked_of(*w, {tarnovex::control::tag_img_dele, tarnovex::control::tag_img_pass}),
             QList<int>{tarnovex::control::tag_img_pass});
    QCOMPARE(checked_of(*w, {tarnovex::control::local_choice, tarnovex::control::passive_choice}),
             QList<int>{tarnovex::control::local_choice});
    QCOMPARE(w->status_part(2), sending_status);
    QCOMPARE(port_field(*w), QString("8080"));
    // A time-out is told in the output pane only; even the port change, which otherwise always
    // ends in a box, opens none.
    QCOMPARE(boxes.boxes(), QStringList());
    QCOMPARE(tarnovex::changed_since_save(), 0);

    busy.release();
    // A time-out ends the waiting, not the change: once the lock is free all four settings still
    // arrive. They are polled because they finish on their own time, and waiting for them keeps
    // late changes from running past the end of the test.
    QTRY_COMPARE(scalar("TARN_PORT"), QString("2000"));
    QTRY_COMPARE(scalar("SET_COOKIE"), QString("1"));
    QTRY_COMPARE(scalar("LOCAL_OR_PASSIVE"), QString("local"));
    QTRY_COMPARE(tag_states(), states_with({20}));
}

void SwitchCommands::worker_not_started_changes_nothing() {
    WindowFixture w;
    BoxRecorder boxes;
    // Set after the window is built and directly before the click, so that the failure hits the
    // worker of this click and no earlier one.
    tarnovex::fail_next_worker_start_for_test();
    click(*w, tug_page, tarnovex::control::tag_img_dele);
    QCOMPARE(boxes.boxes(), QStringList({"thread error | error"}));
    QCOMPARE(checked_of(*w, {tarnovex::control::tag_img_dele, tarnovex::control::tag_img_pass}),
             QList<int>{tarnovex::control::tag_img_pass});
    QCOMPARE(tag_states(), states_with({}));
    // The reverse of a time-out: here a box reports the failure and the pane stays empty. The
    // change is not carried out later either, as no worker exists to do it.
    QCOMPARE(output_pane(*w), QString());
    QCOMPARE(tarnovex::changed_since_save(), 0);
}

// Supplies main with a QApplication, which the widgets need. The class with Q_OBJECT is defined in
// a source file, so its generated moc code has to be included after it.
QTEST_MAIN(SwitchCommands)
#include "switch_commands_test.moc"
