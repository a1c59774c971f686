// How the real window shows the settings it loaded: list boxes, radio buttons, the address
// range, and the DEBUG dump.
#include <QAbstractButton>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <utility>

#include "command_test_support.h"
#include "common/bounded_text.h"
#include "gui_support.h"
#include "settings/settings.h"
#include "ui/commands.h"

using namespace command_tests;
using gui_support::WindowFixture;

namespace {

// Dele and Pass of the tag groups, in TUG_JOB order.
const QList<QPair<int, int>> tag_pairs = {
    {tarnovex::control::tag_link_dele, tarnovex::control::tag_link_pass},
    {tarnovex::control::tag_input_dele, tarnovex::control::tag_input_pass},
    {tarnovex::control::tag_body_dele, tarnovex::control::tag_body_pass},
    {tarnovex::control::tag_font_dele, tarnovex::control::tag_font_pass},
    {tarnovex::control::tag_a_dele, tarnovex::control::tag_a_pass},
    {tarnovex::control::tag_img_dele, tarnovex::control::tag_img_pass},
    {tarnovex::control::tag_script_dele, tarnovex::control::tag_script_pass},
    {tarnovex::control::tag_style_dele, tarnovex::control::tag_style_pass},
    {tarnovex::control::tag_applet_dele, tarnovex::control::tag_applet_pass},
    {tarnovex::control::tag_object_dele, tarnovex::control::tag_object_pass},
    {tarnovex::control::tag_embed_dele, tarnovex::control::tag_embed_pass},
    {tarnovex::control::tag_meta_dele, tarnovex::control::tag_meta_pass},
    {tarnovex::control::tag_iframe_dele, tarnovex::control::tag_iframe_pass},
    {tarnovex::control::tag_all_dele, tarnovex::control::tag_all_pass},
};
// Every radio button that shows a switch or mode, with the two access control choices.
QList<int> all_marks() {
    // The order here does not matter, because checked_marks sorts what it finds. What matters is
    // completeness: a button missing from this list is never looked at, so a wrong mark on it
    // would go unnoticed.
    QList<int> ids = {tarnovex::control::received_cookie_yes, tarnovex::control::received_cookie_no,
                      tarnovex::control::sent_cookie_yes,     tarnovex::control::sent_cookie_no,
                      tarnovex::control::http_version_11,     tarnovex::control::http_version_10,
                      tarnovex::control::local_choice,        tarnovex::control::passive_choice};
    // The log buttons are taken as one run of ids, from the first access log choice to the last
    // send/receive log choice. This holds only while those ids stay consecutive with nothing but
    // checkable buttons between them; a new control id placed inside the run would be picked up
    // here too.
    for (int id = tarnovex::control::access_log_gui; id <= tarnovex::control::send_recv_log_none;
         ++id) {
        ids << id;
    }
    for (const auto& pair : tag_pairs) {
        ids << pair.first << pair.second;
    }
    return ids;
}

// Returns the ids of all checked buttons in ascending order, so an expected list must be sorted
// before it is compared. Comparing the whole list catches a button that is wrongly on as well as
// one that is wrongly off.
QList<int> checked_marks(const MainWindow& window) {
    QList<int> checked;
    for (int id : all_marks()) {
        if (control<QAbstractButton>(window, id)->isChecked()) {
            checked << id;
        }
    }
    std::sort(checked.begin(), checked.end());
    return checked;
}

// Reads the items by row, so a comparison checks the order of the lines as well as their text. A
// list without items gives an empty QStringList.
QStringList list_lines(const MainWindow& window, int id) {
    auto* list = control<QListWidget>(window, id);
    QStringList lines;
    for (int row = 0; row < list->count(); ++row) {
        lines << list->item(row)->text();
    }
    return lines;
}

QString edit_text(const MainWindow& window, int id) {
    return control<QLineEdit>(window, id)->text();
}

// The data text with the value line after `key` replaced.
QByteArray with_scalar(const QByteArray& data, const char* key, const char* value) {
    // Splitting at the line feed leaves the carriage return on each line, which is why both the
    // key and the new value carry one. The loop stops one line short of the end, since a key on
    // the last line has no value line after it. A key that is not found leaves the data unchanged.
    QList<QByteArray> lines = data.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == QByteArray(key) + "\r") {
            lines[i + 1] = QByteArray(value) + "\r";
        }
    }
    return lines.join('\n');
}

QString debug_pane(const MainWindow& window) {
    return control<QPlainTextEdit>(window, tarnovex::control::debug_pane)->toPlainText();
}

}  // namespace

// Qt Test runs each private slot as a test of its own, in the order declared here. Each one builds
// its own WindowFixture, with or without settings text, and then reads the widgets back through
// the helpers above.
class SettingsView : public QObject {
    Q_OBJECT

  private slots:
    void a_new_file_shows_the_defaults();
    void lists_show_their_entries_in_order();
    void switches_show_the_loaded_settings();
    void a_broken_tag_state_shows_one_box_per_group();
    void address_range_is_split_at_to();
    void debug_twice_shows_the_dump_once();
};

void SettingsView::a_new_file_shows_the_defaults() {
    WindowFixture w;
    for (int id : {tarnovex::control::proxy_list, tarnovex::control::user_agent_list,
                   tarnovex::control::send_rule_list, tarnovex::control::recv_rule_list}) {
        QCOMPARE(list_lines(*w, id), QStringList());
    }
    // One choice for each cookie direction, the HTTP version, the four logs and the access control
    // makes 8 marks; the loop below adds Pass for the 14 tag groups, so 22 buttons are expected on
    // and the rest off.
    QList<int> expected = {tarnovex::control::received_cookie_no, tarnovex::control::sent_cookie_no,
                           tarnovex::control::http_version_11,    tarnovex::control::access_log_gui,
                           tarnovex::control::send_log_gui,       tarnovex::control::recv_log_gui,
                           tarnovex::control::send_recv_log_gui,  tarnovex::control::local_choice};
    for (const auto& pair : tag_pairs) {
        expected << pair.second;
    }
    std::sort(expected.begin(), expected.end());
    QCOMPARE(checked_marks(*w), expected);
    QCOMPARE(edit_text(*w, tarnovex::control::first_address_edit), QString("127.0.0.1"));
    QCOMPARE(edit_text(*w, tarnovex::control::last_address_edit), QString("127.0.0.1"));
}

void SettingsView::lists_show_their_entries_in_order() {
    SettingsData data;
    // The entries are deliberately out of alphabetical order, so a list that sorted its lines
    // would fail.
    data.proxies = {"zeta:1", "alpha:2", "mid:3"};
    data.user_agents = {"Agent/B", "Agent/A (X11; Linux)"};
    // The second and third rules sit on either side of the shortening limit. A name and value of
    // 19 characters are shown whole; at 20 characters the name keeps its first 16 and the value
    // its first 17, each followed by three dots. The view also shows the header name with only its
    // first letter in upper case.
    data.send_rules = {"TRUE:change:User-Agent:Nobody",
                       "FALSE:add:X-Nineteen-Chars-Nm:nineteen-chars-valu",
                       "TRUE:delete:X-Twenty-Characters1:twenty-characters-va"};
    data.recv_rules = {"FALSE:add:Set-Cookie:a=b; Path=/"};
    WindowFixture w(data.text());

    QCOMPARE(list_lines(*w, tarnovex::control::proxy_list),
             QStringList({"zeta:1", "alpha:2", "mid:3"}));
    QCOMPARE(list_lines(*w, tarnovex::control::user_agent_list),
             QStringList({"Agent/B", "Agent/A (X11; Linux)"}));
    QCOMPARE(list_lines(*w, tarnovex::control::send_rule_list),
             QStringList({"User-agent:Nobody => change = TRUE",
                          "X-nineteen-chars-nm:nineteen-chars-valu => add = FALSE",
                          "X-twenty-charact...:twenty-characters... => delete = TRUE"}));
    QCOMPARE(list_lines(*w, tarnovex::control::recv_rule_list),
             QStringList({"Set-cookie:a=b; Path=/ => add = FALSE"}));

    // A refill replaces the lines: after a change in the list they again match it line by
    // line, with nothing left over from before.
    locked([](tarnovex::Settings& s) { return tarnovex::remove_entry_at(s.PROXY_LIST, 0); });
    // The refill runs twice on purpose. One that appended instead of replacing would leave 3 + 2 +
    // 2 = 7 lines here instead of the 2 that remain after the removal.
    show_proxy_list(*w);
    show_proxy_list(*w);
    QCOMPARE(list_lines(*w, tarnovex::control::proxy_list), QStringList({"alpha:2", "mid:3"}));
}

void SettingsView::switches_show_the_loaded_settings() {
    SettingsData data;
    data.set_cookie = "1";
    data.cookie = "1";
    data.http_version = "1.0";
    // Each tag group owns four consecutive states, so a group starts at its index in tag_pairs
    // times four: 5 * 4 = 20 for IMG and 13 * 4 = 52 for All.
    for (int position : {20, 21, 22, 23, 52, 53, 54, 55}) {  // IMG and All on Dele
        data.tug_states[static_cast<std::size_t>(position)] = '1';
    }
    data.tug_states[25] = '1';  // not the first of SCRIPT: the group shows Pass
    QByteArray file = data.text();
    // Each log gets a different value, so a mix-up between the four groups shows. The marks
    // expected below are file for 1, both for 2, none for 3 and gui for 0.
    for (const auto& [key, value] :
         {std::pair{"ACCESS_LOG", "1"}, std::pair{"SEND_HEADER_LOG", "2"},
          std::pair{"RECV_HEADER_LOG", "3"}, std::pair{"SEND_RECV_HEADER_LOG", "0"}}) {
        file = with_scalar(file, key, value);
    }
    WindowFixture w(file);

    QList<int> expected = {
        tarnovex::control::received_cookie_yes, tarnovex::control::sent_cookie_yes,
        tarnovex::control::http_version_10,     tarnovex::control::access_log_file,
        tarnovex::control::send_log_both,       tarnovex::control::recv_log_none,
        tarnovex::control::send_recv_log_gui,   tarnovex::control::local_choice};
    for (int group = 0; group < tag_pairs.size(); ++group) {
        // Groups 5 and 13 are the ones whose four states were set to 1 above. SCRIPT, group 6,
        // stays on Pass because only its second state, 25, was changed.
        expected << (group == 5 || group == 13 ? tag_pairs[group].first : tag_pairs[group].second);
    }
    std::sort(expected.begin(), expected.end());
    QCOMPARE(checked_marks(*w), expected);
}

void SettingsView::a_broken_tag_state_shows_one_box_per_group() {
    WindowFixture w;
    BoxRecorder boxes;
    // States the file never yields, set in memory: SCRIPT and META.
    locked([](tarnovex::Settings& s) {
        // Entries 24 and 44 are the first states of groups 6 and 11, the ones that decide what a
        // group shows. One gets an unknown text and the other an empty one, so both kinds of bad
        // state are covered.
        tarnovex::copy_text(tarnovex::entry_at(s.TUG_JOB, 24)->state, "x");
        return tarnovex::copy_text(tarnovex::entry_at(s.TUG_JOB, 44)->state, "");
    });
    // The defaults put these groups on Pass. Both buttons are cleared first so that the check
    // after show_switches is about what that call marks, not about marks left from loading.
    for (int id : {tarnovex::control::tag_script_dele, tarnovex::control::tag_script_pass,
                   tarnovex::control::tag_meta_dele, tarnovex::control::tag_meta_pass}) {
        control<QAbstractButton>(*w, id)->setChecked(false);
    }

    show_switches(*w);

    QCOMPARE(boxes.boxes(), QStringList({"error | Error", "error | Error"}));
    for (int id : {tarnovex::control::tag_script_dele, tarnovex::control::tag_script_pass,
                   tarnovex::control::tag_meta_dele, tarnovex::control::tag_meta_pass}) {
        // The id goes into the failure message, since the loop would otherwise not tell which
        // button was checked.
        QVERIFY2(!control<QAbstractButton>(*w, id)->isChecked(), qPrintable(QString::number(id)));
    }
    // The groups after a broken one are still shown.
    QVERIFY(control<QAbstractButton>(*w, tarnovex::control::tag_iframe_pass)->isChecked());
    QVERIFY(control<QAbstractButton>(*w, tarnovex::control::tag_all_pass)->isChecked());
}

void SettingsView::address_range_is_split_at_to() {
    SettingsData data;
    data.local_or_passive = "passive";
    data.allow_user = "192.168.0.1to192.168.0.20";
    WindowFixture w(data.text());

    QVERIFY(control<QAbstractButton>(*w, tarnovex::control::passive_choice)->isChecked());
    QVERIFY(!control<QAbstractButton>(*w, tarnovex::control::local_choice)->isChecked());
    QCOMPARE(edit_text(*w, tarnovex::control::first_address_edit), QString("192.168.0.1"));
    QCOMPARE(edit_text(*w, tarnovex::control::last_address_edit), QString("192.168.0.20"));

    // Back to local: the view marks the local choice and takes the mark from the passive one.
    locked([](tarnovex::Settings& s) { return tarnovex::copy_text(s.LOCAL_OR_PASSIVE, "local"); });
    show_access_control(*w);
    QVERIFY(control<QAbstractButton>(*w, tarnovex::control::local_choice)->isChecked());
    QVERIFY(!control<QAbstractButton>(*w, tarnovex::control::passive_choice)->isChecked());
}

void SettingsView::debug_twice_shows_the_dump_once() {
    SettingsData data;
    data.proxies = {"up:8080"};
    data.user_agents = {"Agent/1"};
    data.send_rules = {"TRUE:change:user-agent:a:b"};
    data.proxy_server = "up:8080";
    for (int position : {20, 21, 22, 23}) {
        data.tug_states[static_cast<std::size_t>(position)] = '1';
    }
    WindowFixture w(data.text());
    auto* debug = control<QPushButton>(*w, tarnovex::control::debug_button);

    QTest::mouseClick(debug, Qt::LeftButton);
    const QString once = debug_pane(*w);
    QTest::mouseClick(debug, Qt::LeftButton);

    QCOMPARE(debug_pane(*w), once);
    // Each line comes after a line break; labels ending in ':' give two colons.
    QStringList lines = once.split('\n');
    QCOMPARE(lines.takeFirst(), QString());
    const QStringList head = {
        "HTTP_VERSION::1.1",
        "ACCESS_LOG::0",
        "LOCAL_OR_PASSIVE:local",
        "ALLOW_USER:127.0.0.1to127.0.0.1",
        "SEND_HEADER_LOG::0",
        "RECV_HEADER_LOG::0",
        "SEND_RECV_HEADER_LOG::0",
        "PROXY_SERVER::up:8080",
        "COOKIE::0",
        "SET_COOKIE::0",
        "USER_AGENT::0",
        "USER_AGENT_LIST::Agent/1",
        "PROXY_LIST:0:0:1:up:8080",
        "S_HEADER_LIST:TRUE:change:User-agent:user-agent:USER-AGENT:User-Agent:a:b",
    };
    QCOMPARE(lines.mid(0, head.size()), head);
    const QStringList tags = lines.mid(head.size(), tarnovex::tag_switch_capacity);
    QCOMPARE(tags.size(), tarnovex::tag_switch_capacity);
    // The HTTPS settings close the dump, as their block closes the file.
    QCOMPARE(lines.mid(head.size() + tarnovex::tag_switch_capacity),
             QStringList({"TUG_HIDE_CONTENT::0", "HTTPS_MODE::refuse", "HTTPS_EXTRA_CA::0",
                          "HTTPS_PORT_LIST::443"}));
    QCOMPARE(tags.filter(QRegularExpression("^1:")),
             QStringList({"1:<img", "1:<IMG", "1:dummy", "1:dummy"}));
    QCOMPARE(tags.mid(20, 4), QStringList({"1:<img", "1:<IMG", "1:dummy", "1:dummy"}));
}

// QTEST_MAIN supplies main with an application object, which the widgets need. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(SettingsView)
#include "settings_view_test.moc"
