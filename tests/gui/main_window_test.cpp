// The main window as build_main_window leaves it, its pages and status bar, the Qt window
// port and the two message boxes.
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "gui_support.h"
#include "settings/settings.h"
#include "ui/message_dialog.h"

using gui_support::WindowFixture;

namespace {

// Both ends are included, so first equal to last gives one number, and first greater than last
// gives an empty list. A range is right just as long as the numbers between its two named ends all
// belong to it, so renumbering or inserting a control changes what the tables below expect.
std::vector<int> ids_from(int first, int last) {
    // Numbers come out ascending, each once.
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// Joins the lists in the order given and keeps duplicates. It lets the tables below mix single
// controls with runs from ids_from. Its result depends on nothing outside its arguments, so it can
// be used while expected_pages is being initialised.
std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The controls each settings page shows, as the window's description lists them.
const std::vector<std::vector<int>> expected_pages = {
    {tarnovex::control::proxy_example, tarnovex::control::proxy_edit,
     tarnovex::control::proxy_register_button, tarnovex::control::proxy_delete_button,
     tarnovex::control::proxy_true_button, tarnovex::control::proxy_false_button,
     tarnovex::control::proxy_batch_button, tarnovex::control::proxy_list},
    {tarnovex::control::user_agent_example, tarnovex::control::user_agent_edit,
     tarnovex::control::user_agent_register_button, tarnovex::control::user_agent_delete_button,
     tarnovex::control::user_agent_true_button, tarnovex::control::user_agent_false_button,
     tarnovex::control::user_agent_batch_button, tarnovex::control::user_agent_list},
    concat({{tarnovex::control::tug_explanation, tarnovex::control::tug_group},
            ids_from(tarnovex::control::tag_link_label, tarnovex::control::tag_meta_label),
            {tarnovex::control::tag_iframe_label, tarnovex::control::tag_all_label},
            ids_from(tarnovex::control::tag_link_dele, tarnovex::control::tag_img_pass),
            ids_from(tarnovex::control::tag_script_dele, tarnovex::control::tag_meta_pass),
            ids_from(tarnovex::control::tag_iframe_dele, tarnovex::control::tag_all_pass)}),
    {tarnovex::control::sent_cookie_label, tarnovex::control::received_cookie_label,
     tarnovex::control::cookie_explanation, tarnovex::control::cookie_group,
     tarnovex::control::received_cookie_yes, tarnovex::control::received_cookie_no,
     tarnovex::control::sent_cookie_yes, tarnovex::control::sent_cookie_no},
    {tarnovex::control::send_name_example, tarnovex::control::send_value_example,
     tarnovex::control::send_operation_example, tarnovex::control::send_register_button,
     tarnovex::control::send_delete_button, tarnovex::control::send_true_button,
     tarnovex::control::send_false_button, tarnovex::control::send_name_edit,
     tarnovex::control::send_value_edit, tarnovex::control::send_operation_combo,
     tarnovex::control::send_rule_list},
    {tarnovex::control::recv_name_example, tarnovex::control::recv_value_example,
     tarnovex::control::recv_operation_example, tarnovex::control::recv_register_button,
     tarnovex::control::recv_delete_button, tarnovex::control::recv_true_button,
     tarnovex::control::recv_false_button, tarnovex::control::recv_name_edit,
     tarnovex::control::recv_value_edit, tarnovex::control::recv_operation_combo,
     tarnovex::control::recv_rule_list},
    {tarnovex::control::local_choice, tarnovex::control::passive_choice,
     tarnovex::control::last_address_edit, tarnovex::control::first_address_edit,
     tarnovex::control::range_to_label, tarnovex::control::range_note_label,
     tarnovex::control::access_group, tarnovex::control::range_set_button},
    concat({{tarnovex::control::port_prompt, tarnovex::control::port_edit,
             tarnovex::control::port_register_button, tarnovex::control::other_group},
            ids_from(tarnovex::control::http_version_11,
                     tarnovex::control::send_recv_log_mode_label)}),
    ids_from(tarnovex::control::https_mode_label, tarnovex::control::ca_new_button),
};

// The page controls that are visible now, in ascending order.
std::set<int> visible_page_controls(const MainWindow& window) {
    // The search covers the controls of all the pages, not just the current one, so a control left
    // over from another page ends up in the set and makes the comparison with as_set fail.
    std::set<int> visible;
    for (const auto& page : expected_pages) {
        for (int id : page) {
            // isVisible is true just when the control and its parents are shown, so this gives an
            // empty set for a window that is not on screen. control looks the widget up by its
            // number.
            if (control<QWidget>(window, id)->isVisible()) {
                visible.insert(id);
            }
        }
    }
    return visible;
}

// Drops order and duplicates, so that a page's list can be compared with the result of
// visible_page_controls, whatever order the table names the controls in.
std::set<int> as_set(const std::vector<int>& ids) {
    return {ids.begin(), ids.end()};
}

// The default "data" with the scalar lines given replaced: key, then its new value line.
QByteArray data_with(std::initializer_list<std::pair<const char*, const char*>> changes) {
    // Whatever file the current directory still holds is removed first, so the text read back
    // below is not one that an earlier test left there.
    QFile::remove(QString::fromLatin1(tarnovex::data_file_name));
    // A result other than 1 counts as failure. The caller then gets an empty byte array, the same
    // as when the file cannot be opened; nothing is reported from here.
    if (tarnovex::write_default_file() != 1) {
        return {};
    }
    QFile file(QString::fromLatin1(tarnovex::data_file_name));
    // Opened without the text flag, so the carriage returns stay in the bytes on each platform.
    // The comparison below relies on them.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Splitting at the line feed leaves the carriage return at the end of each line, and the join
    // at the end puts the line feeds back. Lines that are not changed therefore come out byte for
    // byte as they were.
    QList<QByteArray> lines = file.readAll().split('\n');
    for (auto [key, value] : changes) {
        // The value is on the line after its key, so the last line is not tried as a key; that
        // keeps i + 1 inside the list.
        for (int i = 0; i + 1 < lines.size(); ++i) {
            // The whole line has to match, so a key that is merely the beginning of another one
            // does not hit it. A key that occurs nowhere leaves the text unchanged without a word,
            // which a misspelt key in a test would also do.
            if (lines[i] == QByteArray(key) + "\r") {
                // For the pair TARN_PORT and 8123, the line after "TARN_PORT\r" becomes "8123\r".
                // The number of lines stays the same.
                lines[i + 1] = QByteArray(value) + "\r";
            }
        }
    }
    return lines.join('\n');
}

// Runs the writes on a second thread and waits for it to finish. The window's thread is blocked in
// join meanwhile and handles no events, so a port call that waited for the window would hang here.
// On return the calls have been made, but their effect on the widgets may still be pending until
// events are processed.
void post_from_thread(const std::function<void()>& writes) {
    std::thread writer(writes);
    // Because of the join, a caller's lambda may capture its local variables by reference.
    writer.join();
}

// The child that meets a settings file which does not load: it reports what the box showed
// and whether the window was on screen then, answers the box, and must never get past
// build_main_window.
int run_load_failure_child(int argc, char** argv) {
    QApplication application(argc, argv);
    // The box blocks build_main_window in an event loop of its own, so the answer has to come from
    // a timer that this loop serves.
    auto* poll = new QTimer(&application);
    QObject::connect(poll, &QTimer::timeout, poll, [poll] {
        QWidget* modal = QApplication::activeModalWidget();
        // No box yet: leave the timer running and look again at the next tick.
        if (modal == nullptr) {
            return;
        }
        // Stopped before the click, so that no further tick can report or answer a second time.
        poll->stop();
        bool window_shown = false;
        // The window has no name to look up at this point, so it is recognised by its type among
        // the top-level widgets. Existing is not enough; it counts just when it is visible.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<MainWindow*>(top) != nullptr && top->isVisible()) {
                window_shown = true;
            }
        }
        // The box's parts carry their control number as object name. If the label is missing, a
        // substitute text is printed, so the parent's check of the text fails with a readable
        // report rather than a crash in the child.
        auto* label = modal->findChild<QLabel*>(QString::number(tarnovex::control::box_text));
        std::printf("caption=%s\ntext=%s\nmodal=%d\nwindow_shown=%d\n",
                    modal->windowTitle().toUtf8().constData(),
                    label != nullptr ? label->text().toUtf8().constData() : "(no box text)",
                    modal->isModal() ? 1 : 0, window_shown ? 1 : 0);
        // The report leaves the buffer before the click, so the parent can read it however the
        // process ends after that.
        std::fflush(stdout);
        auto* ok =
            modal->findChild<QPushButton*>(QString::number(tarnovex::control::box_ok_button));
        // Without an OK button the child stays in its box, and the parent notices when its own
        // wait runs out.
        if (ok != nullptr) {
            ok->click();
        }
    });
    // Has to be started before the next call, since a box opened inside it keeps control from
    // coming back here.
    poll->start(5);
    build_main_window();
    // Reached just when the settings did load or the failure did not end the program. The parent
    // looks for the word "returned" and for exit code 1, so this line and the 0 below both make
    // its test fail.
    std::printf("build_main_window returned\n");
    return 0;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // Also runs after a test that failed halfway, so shortened times set by one test do not carry
    // over to the next.
    void cleanup() { tarnovex::reset_timing(); }

    void first_screen_shows_the_proxy_page_and_the_access_log() {
        // The port is given here so that the port label checked below can be tied to the loaded
        // settings: the text 8123 has to travel from the data through the settings to the window.
        WindowFixture w(data_with({{"TARN_PORT", "8123"}}));
        QVERIFY(w->isVisible());
        QCOMPARE(w->windowTitle(), QStringLiteral("TARNOVEX 1.8"));
        QCOMPARE(control<QLabel>(*w, tarnovex::control::state_value)->text(),
                 QStringLiteral("Stopping"));
        QCOMPARE(control<QLabel>(*w, tarnovex::control::kind_value)->text(),
                 QStringLiteral("None"));
        QCOMPARE(control<QLabel>(*w, tarnovex::control::port_value)->text(),
                 QStringLiteral("8123"));

        // Compared as complete sets, so both a missing control and one too many from another page
        // fail.
        QCOMPARE(visible_page_controls(*w), as_set(expected_pages[0]));
        QCOMPARE(control<QTabBar>(*w, tarnovex::control::settings_tabs)->currentIndex(), 0);
        QCOMPARE(control<QTabBar>(*w, tarnovex::control::log_tabs)->currentIndex(), 0);
        QVERIFY(control<QPlainTextEdit>(*w, tarnovex::control::access_log_pane)->isVisible());
        QVERIFY(control<QLabel>(*w, tarnovex::control::access_log_caption)->isVisible());
        QCOMPARE(control<QLabel>(*w, tarnovex::control::access_log_caption)->text(), QString());
        // The other three log pages share the place of the access log, so neither their panes nor
        // their captions may be on screen at the start.
        for (int hidden :
             {tarnovex::control::send_log_pane, tarnovex::control::recv_log_pane,
              tarnovex::control::send_recv_log_pane, tarnovex::control::send_log_caption,
              tarnovex::control::recv_log_caption, tarnovex::control::send_recv_log_caption}) {
            QVERIFY2(!control<QWidget>(*w, hidden)->isVisible(),
                     qPrintable(QStringLiteral("%1 is visible").arg(hidden)));
        }
        // The window's own figures start at zero, as their template texts say.
        for (int figure : {tarnovex::control::clients_value, tarnovex::control::keep_alive_value,
                           tarnovex::control::total_value, tarnovex::control::speed_in_value,
                           tarnovex::control::total_in_value, tarnovex::control::speed_out_value,
                           tarnovex::control::total_out_value, tarnovex::control::blocked_value}) {
            QCOMPARE(control<QLabel>(*w, figure)->text(), QStringLiteral("0"));
        }
    }

    void tabs_list_their_pages_and_combo_boxes_offer_the_operations_sorted() {
        WindowFixture w;
        auto tab_texts = [](QTabBar* tabs) {
            QStringList texts;
            for (int i = 0; i < tabs->count(); ++i) {
                texts << tabs->tabText(i);
            }
            return texts;
        };
        QCOMPARE(tab_texts(control<QTabBar>(*w, tarnovex::control::settings_tabs)),
                 QStringList({"Proxy", "UserAgent", "Tug", "Cookie", "OutgoingHeader",
                              "IncomingHeader", "AccessControl", "OtherSetting", "HTTPS"}));
        // Every tab shows its word whole inside the strip, without scroll arrows.
        auto* settings_tabs = control<QTabBar>(*w, tarnovex::control::settings_tabs);
        for (int i = 0; i < settings_tabs->count(); ++i) {
            const QRect tab = settings_tabs->tabRect(i);
            QVERIFY2(tab.right() < settings_tabs->width() &&
                         tab.width() > settings_tabs->fontMetrics().horizontalAdvance(
                                           settings_tabs->tabText(i)),
                     qPrintable(settings_tabs->tabText(i)));
        }
        QCOMPARE(tab_texts(control<QTabBar>(*w, tarnovex::control::log_tabs)),
                 QStringList({"Access log", "Log of outgoing header", "Log of incoming header",
                              "Log of outgoing and incoming header."}));
        for (int id :
             {tarnovex::control::send_operation_combo, tarnovex::control::recv_operation_combo}) {
            auto* operations = control<QComboBox>(*w, id);
            QStringList items;
            for (int i = 0; i < operations->count(); ++i) {
                items << operations->itemText(i);
            }
            QCOMPARE(items, QStringList({"add", "change", "delete"}));
            QCOMPARE(operations->currentText(), QStringLiteral("add"));
        }
    }

    void every_control_has_its_number_and_kind() {
        WindowFixture w;
        // One Qt class name with the numbers of the controls that have to be of that class. The
        // name is text because QObject::inherits takes it that way.
        struct Kinds {
            const char* kind;
            std::vector<int> ids;
        };
        const Kinds kinds[] = {
            {"QLineEdit",
             {tarnovex::control::proxy_edit, tarnovex::control::user_agent_edit,
              tarnovex::control::send_name_edit, tarnovex::control::send_value_edit,
              tarnovex::control::recv_name_edit, tarnovex::control::recv_value_edit,
              tarnovex::control::first_address_edit, tarnovex::control::last_address_edit,
              tarnovex::control::port_edit, tarnovex::control::status_box}},
            {"QPlainTextEdit",
             {tarnovex::control::ip_log_pane, tarnovex::control::output_pane,
              tarnovex::control::send_log_pane, tarnovex::control::recv_log_pane,
              tarnovex::control::access_log_pane, tarnovex::control::send_recv_log_pane,
              tarnovex::control::debug_pane}},
            {"QListWidget",
             {tarnovex::control::proxy_list, tarnovex::control::user_agent_list,
              tarnovex::control::send_rule_list, tarnovex::control::recv_rule_list}},
            {"QComboBox",
             {tarnovex::control::send_operation_combo, tarnovex::control::recv_operation_combo}},
            {"QTabBar", {tarnovex::control::settings_tabs, tarnovex::control::log_tabs}},
            {"QGroupBox",
             {tarnovex::control::control_group, tarnovex::control::information_group,
              tarnovex::control::tug_group, tarnovex::control::cookie_group,
              tarnovex::control::access_group, tarnovex::control::other_group}},
            {"QPushButton",
             {tarnovex::control::start_button,
              tarnovex::control::clear_button,
              tarnovex::control::stop_button,
              tarnovex::control::save_button,
              tarnovex::control::exit_button,
              tarnovex::control::debug_button,
              tarnovex::control::proxy_register_button,
              tarnovex::control::proxy_true_button,
              tarnovex::control::proxy_false_button,
              tarnovex::control::proxy_delete_button,
              tarnovex::control::proxy_batch_button,
              tarnovex::control::user_agent_register_button,
              tarnovex::control::user_agent_true_button,
              tarnovex::control::user_agent_false_button,
              tarnovex::control::user_agent_delete_button,
              tarnovex::control::user_agent_batch_button,
              tarnovex::control::send_register_button,
              tarnovex::control::send_true_button,
              tarnovex::control::send_false_button,
              tarnovex::control::send_delete_button,
              tarnovex::control::recv_register_button,
              tarnovex::control::recv_true_button,
              tarnovex::control::recv_false_button,
              tarnovex::control::recv_delete_button,
              tarnovex::control::range_set_button,
              tarnovex::control::port_register_button}},
            {"QRadioButton",
             concat(
                 {ids_from(tarnovex::control::tag_link_dele, tarnovex::control::tag_img_pass),
                  ids_from(tarnovex::control::tag_script_dele, tarnovex::control::sent_cookie_no),
                  ids_from(tarnovex::control::http_version_11,
                           tarnovex::control::send_recv_log_none),
                  ids_from(tarnovex::control::tag_iframe_dele, tarnovex::control::tag_all_pass),
                  {tarnovex::control::local_choice, tarnovex::control::passive_choice}})},
            {"QLabel",
             concat({{tarnovex::control::state_label,      tarnovex::control::state_value,
                      tarnovex::control::kind_label,       tarnovex::control::kind_value,
                      tarnovex::control::port_label,       tarnovex::control::port_value,
                      tarnovex::control::clients_label,    tarnovex::control::clients_value,
                      tarnovex::control::keep_alive_label, tarnovex::control::keep_alive_value,
                      tarnovex::control::total_label,      tarnovex::control::total_value,
                      tarnovex::control::speed_in_label,   tarnovex::control::speed_in_value,
                      tarnovex::control::total_in_label,   tarnovex::control::total_in_value,
                      tarnovex::control::speed_out_label,  tarnovex::control::speed_out_value,
                      tarnovex::control::total_out_label,  tarnovex::control::total_out_value,
                      tarnovex::control::blocked_label,    tarnovex::control::blocked_value},
                     {tarnovex::control::proxy_example,
                      tarnovex::control::user_agent_example,
                      tarnovex::control::tug_explanation,
                      tarnovex::control::received_cookie_label,
                      tarnovex::control::sent_cookie_label,
                      tarnovex::control::cookie_explanation,
                      tarnovex::control::send_name_example,
                      tarnovex::control::send_value_example,
                      tarnovex::control::send_operation_example,
                      tarnovex::control::recv_name_example,
                      tarnovex::control::recv_value_example,
                      tarnovex::control::recv_operation_example,
                      tarnovex::control::range_to_label,
                      tarnovex::control::range_note_label,
                      tarnovex::control::port_prompt,
                      tarnovex::control::access_log_caption,
                      tarnovex::control::send_log_caption,
                      tarnovex::control::recv_log_caption,
                      tarnovex::control::send_recv_log_caption,
                      tarnovex::control::tag_all_label,
                      tarnovex::control::tag_iframe_label},
                     ids_from(tarnovex::control::tag_link_label, tarnovex::control::tag_meta_label),
                     ids_from(tarnovex::control::http_version_label,
                              tarnovex::control::send_recv_log_mode_label)})},
        };
        for (const Kinds& entry : kinds) {
            for (int id : entry.ids) {
                // Looked up as a plain QObject by its number rather than through control with a
                // type, so a missing control and one of the wrong class each get a message of
                // their own, with the number in it.
                QObject* found = w->findChild<QObject*>(QString::number(id));
                QVERIFY2(found != nullptr, qPrintable(QStringLiteral("no control %1").arg(id)));
                // inherits also accepts classes derived from the named one, so a control may be a
                // specialised subclass without failing here.
                QVERIFY2(found->inherits(entry.kind),
                         qPrintable(QStringLiteral("%1 is a %2, not a %3")
                                        .arg(id)
                                        .arg(found->metaObject()->className(), entry.kind)));
            }
        }
        // Panes are filled by the program through the port, which keeps its own record of their
        // text. Typing into one would let the two drift apart, hence the check that all seven
        // refuse it.
        for (int pane : {tarnovex::control::ip_log_pane, tarnovex::control::output_pane,
                         tarnovex::control::send_log_pane, tarnovex::control::recv_log_pane,
                         tarnovex::control::access_log_pane, tarnovex::control::send_recv_log_pane,
                         tarnovex::control::debug_pane}) {
            QVERIFY(control<QPlainTextEdit>(*w, pane)->isReadOnly());
        }
        QCOMPARE(control<QPushButton>(*w, tarnovex::control::range_set_button)->text(),
                 QStringLiteral("Set"));
        QCOMPARE(control<QRadioButton>(*w, tarnovex::control::access_log_both)->text(),
                 QStringLiteral("GUI and File"));
        QCOMPARE(control<QLabel>(*w, tarnovex::control::proxy_example)->text(),
                 QStringLiteral("example) proxyhost:8080"));
    }

    void entry_edits_stop_typing_where_their_command_stops_reading() {
        WindowFixture w;
        // The number of a control and the count of characters its field accepts. maxLength counts
        // characters, not bytes.
        struct Limit {
            int id;
            int characters;
        };
        // Proxy and user agent, rule names and values of both header pages, the port.
        for (Limit limit : {Limit{tarnovex::control::proxy_edit, 215},
                            Limit{tarnovex::control::user_agent_edit, 215},
                            Limit{tarnovex::control::send_name_edit, 63},
                            Limit{tarnovex::control::recv_name_edit, 63},
                            Limit{tarnovex::control::send_value_edit, 154},
                            Limit{tarnovex::control::recv_value_edit, 154},
                            Limit{tarnovex::control::port_edit, 5}}) {
            QCOMPARE(control<QLineEdit>(*w, limit.id)->maxLength(), limit.characters);
        }
        // The address fields are checked for their length by the command, which must see it.
        QCOMPARE(control<QLineEdit>(*w, tarnovex::control::first_address_edit)->maxLength(), 32767);
        QCOMPARE(control<QLineEdit>(*w, tarnovex::control::last_address_edit)->maxLength(), 32767);
    }

    void window_opens_at_its_size_with_the_debug_pane_out_of_sight() {
        WindowFixture w;
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QWidget* client = w->client_area();
        QCOMPARE(client->size(), QSize(715, 648));
        QCOMPARE(w->statusBar()->height(), 22);
        QCOMPARE(w->pos(), QPoint(0, 0));
        auto* debug_pane = control<QPlainTextEdit>(*w, tarnovex::control::debug_pane);
        QVERIFY(debug_pane->geometry().left() >= client->width());
        QVERIFY(debug_pane->visibleRegion().isEmpty());
        // The pixel positions the core's figures and the panes are drawn at.
        QCOMPARE(control<QGroupBox>(*w, tarnovex::control::control_group)->geometry(),
                 QRect(7, 7, 137, 189));
        QCOMPARE(control<QPushButton>(*w, tarnovex::control::stop_button)->geometry(),
                 QRect(21, 102, 110, 20));
        QCOMPARE(control<QPlainTextEdit>(*w, tarnovex::control::output_pane)->geometry(),
                 QRect(345, 300, 357, 44));
        QCOMPARE(control<QPlainTextEdit>(*w, tarnovex::control::send_recv_log_pane)->geometry(),
                 QRect(165, 404, 526, 179));
        QCOMPARE(control<QListWidget>(*w, tarnovex::control::proxy_list)->geometry(),
                 QRect(165, 96, 432, 195));
        for (int button : {tarnovex::control::start_button, tarnovex::control::clear_button,
                           tarnovex::control::stop_button, tarnovex::control::save_button,
                           tarnovex::control::exit_button}) {
            QVERIFY2(!control<QPushButton>(*w, button)->icon().isNull(),
                     qPrintable(QStringLiteral("button %1 has no image").arg(button)));
        }
        QVERIFY(!w->windowIcon().isNull());
        QCOMPARE(resource_image(image::dialog_bitmap).isNull(), false);
        QCOMPARE(resource_image(image::start_button).size(), QSize(110, 20));
        QCOMPARE(resource_image(image::window_icon).size(), QSize(32, 32));
        QVERIFY(resource_image(121).isNull());
    }

    void each_settings_page_shows_exactly_its_controls() {
        WindowFixture w;
        auto* tabs = control<QTabBar>(*w, tarnovex::control::settings_tabs);
        // Every page, then Tug and back to Proxy: nothing of the page before may stay.
        for (int index : {1, 2, 3, 4, 5, 6, 7, 8, 2, 0}) {
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
            QCOMPARE(tabs->currentIndex(), index);
            QCOMPARE(visible_page_controls(*w), as_set(expected_pages[index]));
        }
        // The same through the window's own call, which also moves the tab.
        w->show_settings_page(6);
        QCOMPARE(tabs->currentIndex(), 6);
        QCOMPARE(visible_page_controls(*w), as_set(expected_pages[6]));
        w->show_settings_page(9);
        QCOMPARE(visible_page_controls(*w), std::set<int>());
    }

    void switching_log_pages_keeps_what_each_pane_holds() {
        WindowFixture w;
        // Panes and captions are listed in the order of the log tabs, so that one index serves for
        // the tab, the pane and the caption below.
        const int panes[] = {tarnovex::control::access_log_pane, tarnovex::control::send_log_pane,
                             tarnovex::control::recv_log_pane,
                             tarnovex::control::send_recv_log_pane};
        const int captions[] = {
            tarnovex::control::access_log_caption, tarnovex::control::send_log_caption,
            tarnovex::control::recv_log_caption, tarnovex::control::send_recv_log_caption};
        // Each pane receives its own number as text, so a text that ended up in the wrong pane
        // would be recognised. Three of the four are hidden while they are written to.
        for (int pane : panes) {
            tarnovex::window_port().edit_pane(pane, 0,
                                              QByteArray::number(pane).append("\r\n").constData());
        }
        auto* tabs = control<QTabBar>(*w, tarnovex::control::log_tabs);
        // The access log is left, returned to and left again, so each page is shown after having
        // been hidden.
        for (int index : {1, 2, 3, 0, 2}) {
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
            for (int page = 0; page < 4; ++page) {
                // Exactly one pane and its caption may be on screen after each click. Checking all
                // four pages catches both a page that stays and one that does not come.
                QCOMPARE(control<QWidget>(*w, panes[page])->isVisible(), page == index);
                QCOMPARE(control<QWidget>(*w, captions[page])->isVisible(), page == index);
            }
        }
        // Page 2 is showing now, so the other three panes are read while hidden.
        for (int pane : panes) {
            QCOMPARE(control<QPlainTextEdit>(*w, pane)->toPlainText(), QString::number(pane));
            // The port's record keeps the final line break that the widget does not show, which is
            // why this text is longer by two characters than the one compared before it.
            QCOMPARE(qt_port_pane_text(pane), QString::number(pane) + "\r\n");
        }
        QCOMPARE(control<QLabel>(*w, tarnovex::control::send_log_caption)->text(),
                 QStringLiteral("This is a header finally sent to the server. "));
    }

    void status_bar_shows_the_four_settings() {
        {
            // The block ends this window before the next one is built, so each fixture starts with
            // its own settings and without another window beside it.
            WindowFixture w;
            // The wording for "none" differs from that for a chosen value, as the table further
            // down shows: "Proxy server: NONE" has a blank after the colon while "Proxy
            // server:up.example:3128" has none, and "Change" becomes "change".
            QCOMPARE(w->status_part(0), QStringLiteral("Proxy server: NONE"));
            QCOMPARE(w->status_part(1), QStringLiteral("Change of User-Agent: NONE"));
            QCOMPARE(w->status_part(2), QStringLiteral("Sending Cookie: PASS"));
            QCOMPARE(w->status_part(3), QStringLiteral("Received Cookie: PASS"));
        }
        {
            // The names run crosswise to the texts: SET_COOKIE decides the part about sending,
            // COOKIE the part about receiving. Setting one of the two shows which part follows
            // which.
            WindowFixture w(data_with({{"SET_COOKIE", "1"}}));
            QCOMPARE(w->status_part(2), QStringLiteral("Sending Cookie: DEL"));
            QCOMPARE(w->status_part(3), QStringLiteral("Received Cookie: PASS"));
        }
        WindowFixture w;
        // The four settings as the texts the settings hold, then the expected status parts from
        // left to right. For the two cookie fields "1" means delete and "0" means pass.
        struct Case {
            const char* name;
            const char* proxy;
            const char* agent;
            const char* set_cookie;
            const char* cookie;
            QStringList parts;
        };
        const Case cases[] = {
            {"chosen proxy and agent, both cookies deleted",
             "up.example:3128",
             "Agent/2.0",
             "1",
             "1",
             {"Proxy server:up.example:3128", "change of User-Agent: Agent/2.0",
              "Sending Cookie: DEL", "Received Cookie: DEL"}},
            // Only the exact text "0" means none.
            {"texts that merely start with 0",
             "0:80",
             "00",
             "0",
             "0",
             {"Proxy server:0:80", "change of User-Agent: 00", "Sending Cookie: PASS",
              "Received Cookie: PASS"}},
        };
        for (const Case& c : cases) {
            {
                // The settings are shared between threads, so they are written under their lock.
                // The inner block gives it back before the status bar is refreshed.
                std::lock_guard<std::recursive_mutex> hold(tarnovex::settings_lock());
                tarnovex::Settings& s = tarnovex::settings();
                tarnovex::copy_text(s.PROXY_SERVER, c.proxy);
                tarnovex::copy_text(s.USER_AGENT, c.agent);
                tarnovex::copy_text(s.SET_COOKIE, c.set_cookie);
                tarnovex::copy_text(s.COOKIE, c.cookie);
            }
            // Changing the settings does not by itself alter the status bar; this call takes the
            // new values over.
            w->refresh_status_bar();
            for (int part = 0; part < 4; ++part) {
                // A plain condition with a built message is used so that a failure names the case
                // and the part, which a loop with QCOMPARE would not show.
                QVERIFY2(w->status_part(part) == c.parts[part],
                         qPrintable(QStringLiteral("%1, part %2: %3")
                                        .arg(c.name)
                                        .arg(part)
                                        .arg(w->status_part(part))));
            }
        }
        // The parts are numbered 0 to 3; a number past the last gives an empty text.
        QCOMPARE(w->status_part(4), QString());
    }

    void a_settings_file_that_does_not_load_ends_the_program_with_code_1() {
        // The child works in a folder of its own, so the broken file cannot disturb the settings
        // the other tests use. The folder goes away with this object.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The line after TUG_JOB should hold switches, and this one cannot be read as such, so
        // loading has to fail.
        const QByteArray broken = "TUG_JOB\r\nthis is not a list of switches\r\n";
        {
            // The surrounding block closes the file, which writes it out before the child is
            // started.
            QFile data(folder.filePath(QString::fromLatin1(tarnovex::data_file_name)));
            QVERIFY(data.open(QIODevice::WriteOnly));
            data.write(broken);
        }
        QProcess child;
        child.setWorkingDirectory(folder.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // This variable makes main take the child's path. The rest of the environment is passed on
        // unchanged, since the child needs the same platform settings to open a window.
        environment.insert(QStringLiteral("TARNOVEX_GUI_CHILD"), QStringLiteral("load_failure"));
        // The child ends through exit() with its window still allocated, as the program
        // does; only its exit code matters here.
        QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        // Options that are already set are kept, and the new one is joined to them with a colon,
        // the separator these options use. With "a=1" set, the result is "a=1:detect_leaks=0".
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
        child.setProcessEnvironment(environment);
        // Starts this same test program once more. A process of its own is needed because the
        // behaviour under test ends the whole program.
        child.start(QCoreApplication::applicationFilePath(), {});
        // The wait has an end, so a child stuck in an unanswered box fails this test after a
        // minute rather than stopping the run.
        QVERIFY(child.waitForFinished(60000));
        const QString report = QString::fromUtf8(child.readAllStandardOutput());
        // Checked before the exit code, because the code has a meaning just when the process ended
        // by itself and did not crash.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // The child's report serves as the failure message here and below, since it tells how far
        // the child came.
        QVERIFY2(child.exitCode() == 1, qPrintable(report));
        QVERIFY2(report.contains("caption=" + QString::fromUtf8(tarnovex::text(
                                                  tarnovex::caption_settings_unreadable))),
                 qPrintable(report));
        QString box_text = QString::fromUtf8(tarnovex::text(tarnovex::msg_settings_unreadable));
        // The box shows CR LF as a single line feed, so the expected text is brought into the same
        // form before the search.
        box_text.replace("\r\n", "\n");
        QVERIFY2(report.contains("text=" + box_text), qPrintable(report));
        QVERIFY2(report.contains("modal=1"), qPrintable(report));
        QVERIFY2(report.contains("window_shown=0"), qPrintable(report));
        // The child prints this word just after build_main_window, so its absence shows that the
        // call did not come back.
        QVERIFY(!report.contains("returned"));
        // The file the user may still want to mend is left as it was.
        QFile data(folder.filePath(QString::fromLatin1(tarnovex::data_file_name)));
        QVERIFY(data.open(QIODevice::ReadOnly));
        QCOMPARE(data.readAll(), broken);
    }

    void exit_and_the_menu_run_the_close_sequence() {
        // Shorter times keep the close sequence from slowing the run. They are set before the
        // window is built, and cleanup resets them.
        tarnovex::timing().clear_ms = 5;
        tarnovex::timing().exit_pause_ms = 1;
        WindowFixture w;
        // Counts the closed signal from here on, so the test can tell a refused close from one
        // that was carried out.
        QSignalSpy closed(w.get(), &MainWindow::closed);
        tarnovex::append_output_line("changed", "x", "save");

        // Cancel keeps the window; the menu item and the button ask the same question.
        auto cancel = answer_next_box(tarnovex::control::box_cancel_button);
        w->findChild<QAction*>(QString::number(tarnovex::control::menu_exit))->trigger();
        QVERIFY(cancel->answered);
        QCOMPARE(cancel->caption, QString::fromUtf8(tarnovex::text(tarnovex::caption_confirms)));
        QVERIFY(w->isVisible());
        // Cancel breaks the sequence off: the window stays visible and no signal is sent, so it
        // can be run again below.
        QCOMPARE(closed.count(), 0);

        // No lets the close go on. The signal then has to come exactly once, even though the
        // sequence was started twice.
        auto no = answer_next_box(tarnovex::control::box_no_button);
        QTest::mouseClick(control<QPushButton>(*w, tarnovex::control::exit_button), Qt::LeftButton);
        QVERIFY(no->answered);
        QVERIFY(!w->isVisible());
        QCOMPARE(closed.count(), 1);
    }

    // ---- the window port ----------------------------------------------------------------

    void writes_from_other_threads_arrive_in_their_order() {
        WindowFixture w;
        post_from_thread([] {
            const tarnovex::WindowPort& port = tarnovex::window_port();
            // Each round writes to two controls, a label that keeps the last text and a pane that
            // collects them all. The label shows which write came last, the pane shows that none
            // was lost or swapped.
            for (int i = 0; i < 200; ++i) {
                port.set_control_text(tarnovex::control::total_value, std::to_string(i).c_str());
                port.edit_pane(tarnovex::control::ip_log_pane, 0,
                               (std::to_string(i) + ",").c_str());
            }
            // Written last, as a marker: once it is visible, the 400 writes before it have to be
            // there too.
            port.set_control_text(tarnovex::control::state_value, "Starting");
        });
        QString expected;
        for (int i = 0; i < 200; ++i) {
            expected += QString::number(i) + ",";
        }
        // Waits with the event loop running, because calls from the other thread reach the widgets
        // there. The two comparisons that follow need no waiting, since their writes were made
        // before the marker.
        QTRY_COMPARE(control<QLabel>(*w, tarnovex::control::state_value)->text(),
                     QStringLiteral("Starting"));
        QCOMPARE(control<QLabel>(*w, tarnovex::control::total_value)->text(),
                 QStringLiteral("199"));
        QCOMPARE(control<QPlainTextEdit>(*w, tarnovex::control::ip_log_pane)->toPlainText(),
                 expected);

        // A write on the window's thread comes after what other threads wrote before it,
        // even when their calls have not been carried out yet.
        post_from_thread([] {
            tarnovex::window_port().set_control_text(tarnovex::control::state_value, "Stopping");
        });
        // At this point the other thread's "Stopping" may still be queued, because no events were
        // handled since. It has to be carried out before this write, not after it.
        tarnovex::window_port().set_control_text(tarnovex::control::state_value, "Starting");
        // Compared at once and without waiting: a write made on the window's own thread is visible
        // when the call returns.
        QCOMPARE(control<QLabel>(*w, tarnovex::control::state_value)->text(),
                 QStringLiteral("Starting"));
        // Gives a call that is still queued the chance to run. If "Stopping" arrived late, it
        // would replace the newer text and the next comparison would see it.
        QTest::qWait(20);
        QCOMPARE(control<QLabel>(*w, tarnovex::control::state_value)->text(),
                 QStringLiteral("Starting"));
    }

    void control_texts_are_utf8_and_pane_texts_one_character_per_byte() {
        WindowFixture w;
        const tarnovex::WindowPort& port = tarnovex::window_port();
        // The literal is split before the "e" because a hex escape takes in all the hex digits
        // that follow; written together, \x9F and e would be read as one number.
        port.set_control_text(tarnovex::control::status_box,
                              "Gr\xC3\xBC\xC3\x9F"
                              "e");
        QCOMPARE(control<QLineEdit>(*w, tarnovex::control::status_box)->text(),
                 QString::fromUtf8("Grüße"));
        // The last byte, E9, is not valid UTF-8 by itself. A pane has to accept it anyway, since
        // log text can hold arbitrary bytes.
        port.edit_pane(tarnovex::control::access_log_pane, 0, "Gr\xC3\xBC\xE9");
        // Five bytes give five characters: G, r, C3, BC and E9. Read as UTF-8, C3 and BC would
        // have been a single letter.
        QCOMPARE(qt_port_pane_text(tarnovex::control::access_log_pane).size(), 5);
        QCOMPARE(control<QPlainTextEdit>(*w, tarnovex::control::access_log_pane)->toPlainText(),
                 QString::fromLatin1("Gr\xC3\xBC\xE9"));
        // A cut counts bytes: the two bytes of one UTF-8 letter are two characters.
        port.edit_pane(tarnovex::control::access_log_pane, 3, "");
        QCOMPARE(control<QPlainTextEdit>(*w, tarnovex::control::access_log_pane)->toPlainText(),
                 QString::fromLatin1("\xBC\xE9"));
    }

    void edit_pane_cuts_the_start_then_appends() {
        // One edit on a pane with known contents: before is written first, then cut characters are
        // taken from the start and text is added at the end. The bytes and the visible text are
        // listed separately because the pane shows line breaks differently from how it stores
        // them.
        struct Case {
            const char* name;
            const char* before;
            int cut;
            const char* text;
            const char* bytes;  // what the pane holds afterwards
            const char* shown;  // what the widget shows
        };
        // Cuts count stored characters, so CR LF counts as two. Cutting 4 from "abc\r\ndef\r\n"
        // removes "abc\r" and leaves a line feed in front, which shows as an empty first line.
        // Cutting 3 from "ab\r\n" leaves a single line feed, which ends the text and so shows
        // nothing. A cut of 40 from 3 characters empties the pane before the new text is added.
        const Case cases[] = {
            // The break that ends the text is not shown: the last line written is the last
            // line in view.
            {"append only", "abc\r\n", 0, "def\r\n", "abc\r\ndef\r\n", "abc\ndef"},
            {"cut a whole line", "abc\r\ndef\r\n", 5, "g", "def\r\ng", "def\ng"},
            {"cut inside a line", "abc\r\ndef\r\n", 2, "", "c\r\ndef\r\n", "c\ndef"},
            {"cut between CR and LF", "abc\r\ndef\r\n", 4, "", "\ndef\r\n", "\ndef"},
            {"cut the hidden break's line", "ab\r\n", 3, "", "\n", ""},
            {"append after a hidden break", "ab\n", 0, "cd", "ab\ncd", "ab\ncd"},
            {"cut past the end", "abc", 40, "new", "new", "new"},
            {"CR then LF in the next text", "abc\r", 0, "\ndef", "abc\r\ndef", "abc\ndef"},
            {"lone CR and LF", "a\rb\nc", 0, "", "a\rb\nc", "a\nb\nc"},
            {"no extra line break", "", 0, "x", "x", "x"},
        };
        WindowFixture w;
        auto* pane = control<QPlainTextEdit>(*w, tarnovex::control::output_pane);
        const tarnovex::WindowPort& port = tarnovex::window_port();
        for (const Case& c : cases) {
            // The pane is shared by the cases, so it is emptied first, in the widget and in the
            // port's record alike.
            port.set_control_text(tarnovex::control::output_pane, "");
            // Written in a call of its own, so that a break hidden at the end of this text has to
            // reappear when the next call appends to it.
            port.edit_pane(tarnovex::control::output_pane, 0, c.before);
            port.edit_pane(tarnovex::control::output_pane, c.cut, c.text);
            QVERIFY2(
                qt_port_pane_text(tarnovex::control::output_pane) == QString::fromLatin1(c.bytes),
                c.name);
            QVERIFY2(pane->toPlainText() == QString::fromLatin1(c.shown), c.name);
            // The cursor stays at the end after each edit, which keeps the newest text in view.
            QVERIFY2(pane->textCursor().atEnd(), c.name);
        }
    }

    void a_pane_never_holds_more_than_its_limit() {
        WindowFixture w;
        const tarnovex::WindowPort& port = tarnovex::window_port();
        auto* pane = control<QPlainTextEdit>(*w, tarnovex::control::send_log_pane);
        port.edit_pane(tarnovex::control::send_log_pane, 0, "0123456789abcdef");
        // A limit below what the pane holds trims it at once, from the start.
        port.set_pane_limit(tarnovex::control::send_log_pane, 10);
        QCOMPARE(pane->toPlainText(), QStringLiteral("6789abcdef"));
        // 10 characters are there and 20 are added, which is more than the limit by itself: the
        // old text goes completely, and so do the first 10 of the new one.
        port.edit_pane(tarnovex::control::send_log_pane, 0, "ghijklmnopqrstuvwxyz");
        QCOMPARE(qt_port_pane_text(tarnovex::control::send_log_pane), QStringLiteral("qrstuvwxyz"));
        QCOMPARE(pane->toPlainText(), QStringLiteral("qrstuvwxyz"));
        QCOMPARE(qt_port_pane_limit(tarnovex::control::send_log_pane), 10);
        // Limits from another thread arrive in order with the texts.
        post_from_thread([] {
            // The four characters written after this are CR, LF, 1 and 2. They fill the new limit
            // exactly, so nothing of the former text is left.
            tarnovex::window_port().set_pane_limit(tarnovex::control::send_log_pane, 4);
            tarnovex::window_port().edit_pane(tarnovex::control::send_log_pane, 0, "\r\n12");
        });
        QTRY_COMPARE(qt_port_pane_text(tarnovex::control::send_log_pane), QStringLiteral("\r\n12"));
        // The pane stores four characters but shows three, because the CR LF pair appears as one
        // break. The limit applies to the stored ones.
        QCOMPARE(pane->toPlainText(), QStringLiteral("\n12"));
    }

    void output_lines_are_trimmed_as_the_core_decides() {
        WindowFixture w;
        // A pane of 2990 characters and a line of 20: the first 20 go, then the line comes.
        const std::string first(2987, 'a');
        // A line is stored as first text, colon, second text, CR LF. Here that makes 2987 + 1 + 0
        // + 2 = 2990 characters.
        tarnovex::append_output_line(first.c_str(), "", "output");
        QCOMPARE(qt_port_pane_text(tarnovex::control::output_pane).size(), 2990);
        // 10 + 1 + 7 + 2 = 20 characters. Twenty letters go from the front, 2967 remain, and with
        // the old line's last 3 and the new 20 the pane holds 2990 again.
        tarnovex::append_output_line("0123456789", "1234567", "output");
        const QString expected =
            QString(2987 - 20, 'a') + ":\r\n" + QStringLiteral("0123456789:1234567\r\n");
        QCOMPARE(qt_port_pane_text(tarnovex::control::output_pane), expected);
        // The core keeps its own count of the pane's length to decide on trimming. It has to agree
        // with what the pane really holds, or later cuts would be off.
        QCOMPARE(static_cast<std::size_t>(expected.size()), tarnovex::output_pane_length());
    }

    void boxes_from_the_window_thread_wait_for_their_answer() {
        WindowFixture w;
        const tarnovex::WindowPort& port = tarnovex::window_port();
        // Arranged first, because message_box returns on this thread just when the box has been
        // answered.
        auto no = answer_next_box(tarnovex::control::box_no_button);
        QCOMPARE(port.message_box("Go on?", "confirms", tarnovex::box_yes_no_cancel),
                 tarnovex::answer_no);
        QVERIFY(no->answered);
        QCOMPARE(no->caption, QStringLiteral("confirms"));
        QCOMPARE(no->text, QStringLiteral("Go on?"));
        // A kind that is neither opens nothing.
        QCOMPARE(port.message_box("nothing", "nothing", 7), 0);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    void a_box_from_another_thread_does_not_hold_it() {
        WindowFixture w;
        // Starts at a value that message_box is not expected to give, so the 0 checked below must
        // have come from the call.
        int answer = -1;
        post_from_thread([&answer] {
            answer = tarnovex::window_port().message_box("From a worker", "thread error",
                                                         tarnovex::box_ok);
        });
        // The worker got its 0 while the window's thread was still waiting in join, when the box
        // could be neither shown nor answered. A worker thus learns nothing about the user's
        // choice.
        QCOMPARE(answer, 0);
        MessageDialog* box = nullptr;
        // The box appears once events are handled, so the search is repeated, each time anew,
        // until it is there and visible.
        QTRY_VERIFY((box = w->findChild<MessageDialog*>()) != nullptr && box->isVisible());
        QCOMPARE(box->windowTitle(), QStringLiteral("thread error"));
        QCOMPARE(box->findChild<QLabel*>(QString::number(tarnovex::control::box_text))->text(),
                 QStringLiteral("From a worker"));
        // Modal to the window like the window's own boxes, so the window takes no click
        // until it is answered.
        QVERIFY(box->isModal());
        // The window owns the box, which is also why findChild on the window can find it.
        QCOMPARE(box->parentWidget(), w.get());
        QCOMPARE(QApplication::activeModalWidget(), box);
        QTest::mouseClick(
            box->findChild<QPushButton*>(QString::number(tarnovex::control::box_ok_button)),
            Qt::LeftButton);
        // After the answer the box has to be destroyed, not just hidden; otherwise each message
        // from a worker would leave one more child in the window. Destruction may wait for the
        // event loop, hence the repeated check.
        QTRY_COMPARE(w->findChild<MessageDialog*>(), nullptr);
    }

    // ---- the message boxes -------------------------------------------------------------------

    void each_button_gives_its_answer() {
        struct Case {
            int kind;
            int button;
            int answer;
        };
        // The answers are written as numbers on purpose of comparison: checking them against the
        // named constants would pass even if a constant's value had changed.
        const Case cases[] = {
            {tarnovex::box_yes_no_cancel, tarnovex::control::box_yes_button, 6},
            {tarnovex::box_yes_no_cancel, tarnovex::control::box_no_button, -10},
            {tarnovex::box_yes_no_cancel, tarnovex::control::box_cancel_button, 2},
            {tarnovex::box_ok, tarnovex::control::box_ok_button, 0},
        };
        for (const Case& c : cases) {
            auto seen = answer_next_box(c.button);
            // Called without a parent window, so the dialog also has to work on its own. The call
            // blocks until the arranged click.
            QCOMPARE(run_message_dialog(nullptr, "line one\r\nline two", "caption", c.kind),
                     c.answer);
            QVERIFY(seen->answered);
            QCOMPARE(seen->caption, QStringLiteral("caption"));
            // CR LF in the message becomes a single line feed in the label.
            QCOMPARE(seen->text, QStringLiteral("line one\nline two"));
        }
        // An unknown kind gives 0 without opening a box; nothing is arranged here that could
        // answer one.
        QCOMPARE(run_message_dialog(nullptr, "x", "y", 1), 0);
    }

    // Escape answers with the button that changes nothing; the close box answers nothing.
    void escape_presses_ok_or_cancel_and_the_close_box_leaves_a_box_open() {
        struct Case {
            int kind;
            int answer;  // what Escape gives
        };
        for (const Case& c : {Case{tarnovex::box_ok, 0},
                              Case{tarnovex::box_yes_no_cancel, tarnovex::answer_cancel}}) {
            bool open_after_close = false;
            bool open_after_escape = true;
            QTimer::singleShot(0, [&] {
                QWidget* box = QApplication::activeModalWidget();
                if (box == nullptr) {
                    return;
                }
                open_after_close = !box->close() && box->isVisible();
                QTest::keyClick(box, Qt::Key_Escape);
                open_after_escape = box->isVisible();
                if (open_after_escape) {
                    // So a box that Escape leaves open gives an answer the check refuses.
                    box->findChild<QPushButton*>(QString::number(
                                                     c.kind == tarnovex::box_ok
                                                         ? tarnovex::control::box_ok_button
                                                         : tarnovex::control::box_yes_button))
                        ->click();
                }
            });
            const int answer = run_message_dialog(nullptr, "text", "caption", c.kind);
            QVERIFY(open_after_close);
            QVERIFY(!open_after_escape);
            QCOMPARE(answer, c.answer);
        }
    }
};

int main(int argc, char** argv) {
    // Asked before anything else, so that the child started by the settings test does not run the
    // tests itself and start children of its own. The child creates its own QApplication, and
    // there may be just one per process.
    if (qgetenv("TARNOVEX_GUI_CHILD") == "load_failure") {
        return run_load_failure_child(argc, argv);
    }
    QApplication application(argc, argv);
    MainWindowTest test;
    // The result is the number of failed tests, so 0 tells the caller that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
