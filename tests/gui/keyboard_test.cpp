// The window and its dialogs used with the keyboard alone: Return on buttons and in entry
// edits, the Tab order of the pages, the arrow keys in the rows of switches, and the batch
// edit's Tab.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QtTest>

#include "command_test_support.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "dialog_test_support.h"
#include "gui_support.h"
#include "ui/message_dialog.h"

using namespace command_tests;
using gui_support::WindowFixture;

namespace {

// Sends key presses to whichever widget holds the focus, then checks where the focus went and what
// the window did. The helpers work by control number: focus places the focus, key looks up the
// focused widget afresh for each press, and focused_id turns it back into a number, so a Tab order
// can be compared as a list. A settings page must be shown before its controls are focused. Window
// cases build their own WindowFixture and activate it first; the last case runs a message dialog
// without a window.
constexpr int tug_page = 2;
constexpr int other_page = 7;

// The keys go to the widget that has the focus within the window or dialog that `in`
// belongs to, whichever window the system holds active at the moment.
QWidget* focused(const QWidget* in) {
    // Asks the window and not QApplication, whose focus widget is null while another program is
    // active.
    return in != nullptr ? in->window()->focusWidget() : nullptr;
}

// Gives 0 when nothing has the focus or when the object name is not a number, so an unnumbered
// stop shows up as 0 in a Tab order.
int focused_id(const QWidget* in) {
    QWidget* widget = focused(in);
    bool number = false;
    const int id = widget != nullptr ? widget->objectName().toInt(&number) : 0;
    return number ? id : 0;
}

// The focused widget is looked up on each call, so repeated calls follow the focus as it moves.
// Something in the window must hold the focus beforehand.
void key(const QWidget* in, int key_code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(focused(in), static_cast<Qt::Key>(key_code), modifiers);
}

// Shows the window active, so the keyboard reaches it.
bool activate(MainWindow& window) {
    // Returns the result and leaves the check to the caller, since QVERIFY can only end the test
    // from within the test function itself.
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

void focus(const MainWindow& window, int id) {
    // A widget on a hidden page does not take the focus at once, so callers show its page first.
    control<QWidget>(window, id)->setFocus(Qt::OtherFocusReason);
}

// The controls Tab visits from the Start Server button until it comes back to it.
QList<int> tab_round(const MainWindow& window) {
    focus(window, tarnovex::control::start_button);
    QList<int> visited;
    // The limit ends a round that never comes back to Start Server, for example when a widget
    // keeps Tab for itself. The overlong list then fails the comparison instead of hanging the
    // test.
    for (int step = 0; step < 80; ++step) {
        // Recorded before the key press, so the list begins with Start Server and does not repeat
        // it at the end.
        visited << focused_id(&window);
        key(&window, Qt::Key_Tab);
        if (focused_id(&window) == tarnovex::control::start_button) {
            break;
        }
    }
    return visited;
}

QStringList lines_of(const MainWindow& window, int list_id) {
    QStringList lines;
    auto* list = control<QListWidget>(window, list_id);
    for (int row = 0; row < list->count(); ++row) {
        lines << list->item(row)->text();
    }
    return lines;
}

QString text_of(int number) {
    return QString::fromUtf8(tarnovex::text(number));
}

}  // namespace

class Keyboard : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each case, so the short time is already set when the case builds its window;
    // cleanup puts the normal timing back.
    void init() { tarnovex::timing().clear_ms = 20; }
    void cleanup() { tarnovex::reset_timing(); }

    void return_or_enter_on_a_focused_button_presses_it() {
        WindowFixture w;
        QVERIFY(activate(*w));
        focus(*w, tarnovex::control::clear_button);
        key(w.get(), Qt::Key_Return);
        // The pane was empty until now, so the whole text can be compared. The later checks use
        // endsWith because reports add up in the pane.
        QCOMPARE(output_pane(*w), report_line(tarnovex::msg_clients_cleared, "."));

        w->show_settings_page(0);
        focus(*w, tarnovex::control::proxy_false_button);  // the keypad's Enter
        // The keypad's Enter is a key code of its own with its own modifier, so handling Return
        // alone would not cover it.
        key(w.get(), Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(output_pane(*w).endsWith(report_line(tarnovex::msg_proxy_cleared, " ")));

        // A switch is a button too.
        w->show_settings_page(tug_page);
        focus(*w, tarnovex::control::tag_img_dele);
        key(w.get(), Qt::Key_Return);
        QVERIFY(output_pane(*w).endsWith(report_line(1472, " ")));
        // The report alone would not prove the switch moved, so its checked state is verified too.
        QVERIFY(control<QAbstractButton>(*w, tarnovex::control::tag_img_dele)->isChecked());
    }

    void return_in_an_entry_edit_presses_its_pages_button() {
        WindowFixture w;
        BoxRecorder boxes;
        QVERIFY(activate(*w));
        struct Entry {
            int page;
            std::vector<std::pair<int, QString>> typed;  // edits filled, Return in the last
        };
        // One entry for each page with an entry edit. Page 5 fills the value before the name, so
        // Return is pressed in the name edit there and in the value edit on page 4: both edits of
        // a pair must press the button.
        const Entry entries[] = {
            {0, {{tarnovex::control::proxy_edit, "proxy.example:3128"}}},
            {1, {{tarnovex::control::user_agent_edit, "Agent/1.0"}}},
            {4,
             {{tarnovex::control::send_name_edit, "X-Sent"},
              {tarnovex::control::send_value_edit, "one"}}},
            {5,
             {{tarnovex::control::recv_value_edit, "two"},
              {tarnovex::control::recv_name_edit, "X-Received"}}},
            {6,
             {{tarnovex::control::first_address_edit, "10.0.0.1"},
              {tarnovex::control::last_address_edit, "10.0.0.9"}}},
            {other_page, {{tarnovex::control::port_edit, "9090"}}},
        };
        for (const Entry& entry : entries) {
            w->show_settings_page(entry.page);
            for (const auto& [id, text] : entry.typed) {
                focus(*w, id);
                // Clears the edit so that the typed text replaces what it held instead of being
                // added to it.
                control<QLineEdit>(*w, id)->clear();
                QTest::keyClicks(control<QLineEdit>(*w, id), text);
            }
            // The focus is still on the last edit filled, so this Return is the only thing that
            // triggers the registration.
            key(w.get(), Qt::Key_Return);
        }
        QCOMPARE(lines_of(*w, tarnovex::control::proxy_list), QStringList({"proxy.example:3128"}));
        QCOMPARE(lines_of(*w, tarnovex::control::user_agent_list), QStringList({"Agent/1.0"}));
        QCOMPARE(lines_of(*w, tarnovex::control::send_rule_list),
                 QStringList({"X-Sent:one => add = FALSE"}));
        // The name comes first in the rule although the value was typed first: the edits decide
        // the order, not the typing.
        QCOMPARE(lines_of(*w, tarnovex::control::recv_rule_list),
                 QStringList({"X-Received:two => add = FALSE"}));
        // Both addresses are stored as one text with "to" between them.
        QCOMPARE(locked([](tarnovex::Settings& s) { return QString(s.ALLOW_USER); }),
                 QString("10.0.0.1to10.0.0.9"));
        // Six Returns give just these two boxes, in this order. BoxRecorder keeps them from
        // opening, so the loop above is not held up by a modal box.
        QCOMPARE(boxes.boxes(),
                 QStringList({BoxRecorder::box(tarnovex::msg_restart_to_apply,
                                               tarnovex::caption_explanation),
                              BoxRecorder::box(tarnovex::msg_port_changed,
                                               tarnovex::caption_server_not_started)}));
        QCOMPARE(locked([](tarnovex::Settings& s) { return QString(s.TARN_PORT); }),
                 QString("9090"));

        // The status box takes no typing and no Return.
        auto* status = control<QLineEdit>(*w, tarnovex::control::status_box);
        QVERIFY(status->isReadOnly());
        focus(*w, tarnovex::control::status_box);
        QTest::keyClicks(status, "typed");
        key(w.get(), Qt::Key_Return);
        QCOMPARE(status->text(), QString());
        // Still the two boxes from above, so Return in the status box raised none.
        QCOMPARE(boxes.boxes().size(), 2);
    }

    void tab_follows_the_layout_of_the_shown_page() {
        WindowFixture w;
        QVERIFY(activate(*w));
        const QList<int> around = {
            tarnovex::control::ip_log_pane, tarnovex::control::output_pane,
            tarnovex::control::log_tabs,    tarnovex::control::access_log_pane,
            tarnovex::control::status_box,  tarnovex::control::debug_button};
        const QList<int> control_group = {
            tarnovex::control::start_button, tarnovex::control::clear_button,
            tarnovex::control::stop_button,  tarnovex::control::save_button,
            tarnovex::control::exit_button,  tarnovex::control::settings_tabs};

        using Ids = QList<int>;
        w->show_settings_page(0);
        const Ids proxy_page =
            control_group +
            Ids{tarnovex::control::proxy_edit,         tarnovex::control::proxy_register_button,
                tarnovex::control::proxy_list,         tarnovex::control::proxy_true_button,
                tarnovex::control::proxy_false_button, tarnovex::control::proxy_delete_button,
                tarnovex::control::proxy_batch_button} +
            around;
        QCOMPARE(tab_round(*w), proxy_page);

        // One stop per row of switches, at its marked button: HTTP/1.1 and GUI for each log
        // in a new file.
        w->show_settings_page(other_page);
        const Ids other_setting_page =
            control_group +
            Ids{tarnovex::control::port_edit,        tarnovex::control::port_register_button,
                tarnovex::control::http_version_11,  tarnovex::control::access_log_gui,
                tarnovex::control::send_log_gui,     tarnovex::control::recv_log_gui,
                tarnovex::control::send_recv_log_gui} +
            around;
        QCOMPARE(tab_round(*w), other_setting_page);

        // The Tug page reads a column at a time; the shown log pane is the one visited.
        w->show_settings_page(tug_page);
        w->show_log_page(2);
        const Ids tug_page_ids =
            control_group +
            Ids{tarnovex::control::tag_link_pass,   tarnovex::control::tag_input_pass,
                tarnovex::control::tag_body_pass,   tarnovex::control::tag_font_pass,
                tarnovex::control::tag_a_pass,      tarnovex::control::tag_img_pass,
                tarnovex::control::tag_script_pass, tarnovex::control::tag_style_pass,
                tarnovex::control::tag_applet_pass, tarnovex::control::tag_object_pass,
                tarnovex::control::tag_embed_pass,  tarnovex::control::tag_meta_pass,
                tarnovex::control::tag_iframe_pass, tarnovex::control::tag_all_pass,
                tarnovex::control::tug_content_pass} +
            Ids{tarnovex::control::ip_log_pane, tarnovex::control::output_pane,
                tarnovex::control::log_tabs,    tarnovex::control::recv_log_pane,
                tarnovex::control::status_box,  tarnovex::control::debug_button};
        QCOMPARE(tab_round(*w), tug_page_ids);
        // Backwards the same way.
        focus(*w, tarnovex::control::tag_link_pass);
        key(w.get(), Qt::Key_Backtab);
        QCOMPARE(focused_id(w.get()), tarnovex::control::settings_tabs);
        QVERIFY(!control<QWidget>(*w, tarnovex::control::debug_pane)->hasFocus());
    }

    void arrows_move_within_one_row_and_change_nothing() {
        WindowFixture w;
        QVERIFY(activate(*w));
        struct Row {
            int page;
            QList<int> buttons;
        };
        const Row rows[] = {
            {tug_page, {tarnovex::control::tag_link_dele, tarnovex::control::tag_link_pass}},
            {tug_page, {tarnovex::control::tag_all_dele, tarnovex::control::tag_all_pass}},
            {tug_page,
             {tarnovex::control::tug_content_dele, tarnovex::control::tug_content_pass}},
            {3, {tarnovex::control::received_cookie_yes, tarnovex::control::received_cookie_no}},
            {other_page,
             {tarnovex::control::access_log_gui, tarnovex::control::access_log_file,
              tarnovex::control::access_log_both, tarnovex::control::access_log_none}},
            {6, {tarnovex::control::local_choice, tarnovex::control::passive_choice}},
        };
        for (const Row& row : rows) {
            w->show_settings_page(row.page);
            focus(*w, row.buttons.first());
            QList<int> forwards;
            QList<int> backwards;
            for (int i = 0; i < row.buttons.size(); ++i) {
                key(w.get(), i % 2 == 0 ? Qt::Key_Right : Qt::Key_Down);
                forwards << focused_id(w.get());
            }
            for (int i = 0; i < row.buttons.size(); ++i) {
                key(w.get(), i % 2 == 0 ? Qt::Key_Left : Qt::Key_Up);
                backwards << focused_id(w.get());
            }
            QList<int> expected_forwards = row.buttons.mid(1) << row.buttons.first();
            QList<int> expected_backwards;
            for (int i = static_cast<int>(row.buttons.size()) - 1; i >= 0; --i) {
                expected_backwards << row.buttons[i];
            }
            QCOMPARE(forwards, expected_forwards);
            QCOMPARE(backwards, expected_backwards);
        }
        QCOMPARE(output_pane(*w), QString());
        QCOMPARE(tarnovex::changed_since_save(), 0);
        QVERIFY(control<QAbstractButton>(*w, tarnovex::control::tag_link_pass)->isChecked());
        QVERIFY(control<QAbstractButton>(*w, tarnovex::control::local_choice)->isChecked());

        // Tab comes back to the button the arrows left the focus on.
        w->show_settings_page(tug_page);
        focus(*w, tarnovex::control::tag_link_pass);
        key(w.get(), Qt::Key_Left);
        QCOMPARE(focused_id(w.get()), tarnovex::control::tag_link_dele);
        key(w.get(), Qt::Key_Tab);
        QCOMPARE(focused_id(w.get()), tarnovex::control::tag_input_pass);
        key(w.get(), Qt::Key_Backtab);
        QCOMPARE(focused_id(w.get()), tarnovex::control::tag_link_dele);
    }

    void batch_dialog_keys() {
        WindowFixture w;
        BoxRecorder boxes;
        QVERIFY(activate(*w));
        QString typed_text;
        int after_tab = 0;
        int after_backtab = 0;
        bool registered_by_return = false;
        // The id 0 leaves the closing to the keys pressed in the body. If they do not close the
        // dialog, in_dialog ends it after its grace period.
        auto seen = dialog_tests::in_dialog(*w, "IDD_MANYPROXY", 0, [&](QDialog& dialog) {
            // The result is dropped because a check may not return early from the body; the keys
            // below go straight to the widgets.
            static_cast<void>(QTest::qWaitForWindowActive(&dialog));
            QPlainTextEdit* edit = dialog_tests::batch_edit(dialog);
            edit->setFocus();
            QTest::keyClicks(edit, "one:1");
            // Ctrl+Tab puts a tab character into the edit, while plain Tab leaves it. The text
            // typed so far becomes "one:1", a tab and "x".
            QTest::keyClick(edit, Qt::Key_Tab, Qt::ControlModifier);
            QTest::keyClicks(edit, "x");
            typed_text = edit->toPlainText();
            // Replaces the text holding the tab with two valid entries and leaves the focus in the
            // edit for the Tab presses that follow.
            edit->setPlainText("one:1\ntwo:2");
            QTest::keyClick(edit, Qt::Key_Tab);
            after_tab = focused_id(&dialog);
            QTest::keyClick(focused(&dialog), Qt::Key_Backtab);
            after_backtab = focused_id(&dialog);
            QTest::keyClick(edit, Qt::Key_Tab);
            QTest::keyClick(focused(&dialog), Qt::Key_Return);
            // The edit is emptied once both lines are registered, so this shows that Return
            // pressed the Registration button.
            registered_by_return = edit->toPlainText().isEmpty();
            // Exit, by the keys alone.
            QTest::keyClick(focused(&dialog), Qt::Key_Tab);
            QTest::keyClick(focused(&dialog), Qt::Key_Return);
        });
        w->command(tarnovex::control::proxy_batch_button);
        QVERIFY(seen->found);
        QCOMPARE(typed_text, QString("one:1\tx"));
        QCOMPARE(after_tab, tarnovex::control::batch_proxies_register_button);
        QCOMPARE(after_backtab, tarnovex::control::batch_edit);
        QVERIFY(registered_by_return);
        QCOMPARE(lines_of(*w, tarnovex::control::proxy_list), QStringList({"one:1", "two:2"}));
        QCOMPARE(boxes.boxes(),
                 QStringList({BoxRecorder::box(tarnovex::msg_batch_registered,
                                               tarnovex::caption_registration_complete)}));
        // A dialog object that is gone and one that is merely hidden both count as closed.
        QVERIFY(w->findChild<QDialog*>("IDD_MANYPROXY") == nullptr ||
                !w->findChild<QDialog*>("IDD_MANYPROXY")->isVisible());
    }

    // Ctrl+Tab and its fellows turn the settings pages from wherever the focus is in the
    // window, also from the controls that take PageDown and Tab for themselves, and turn the
    // log pages instead while the focus is among the logs.
    void ctrl_keys_turn_the_settings_or_the_log_pages() {
        WindowFixture w;
        QVERIFY(activate(*w));
        auto* settings_tabs = control<QTabBar>(*w, tarnovex::control::settings_tabs);
        auto* log_tabs = control<QTabBar>(*w, tarnovex::control::log_tabs);
        const int settings_count = settings_tabs->count();
        QCOMPARE(settings_count, 9);
        struct Press {
            const char* name;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            int step;
        };
        const Press presses[] = {
            {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, 1},
            // The desktop sends Shift+Tab as Backtab; a test driver may send it as Tab.
            {"Ctrl+Shift+Backtab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, -1},
            {"Ctrl+Shift+Tab", Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier, -1},
            {"Ctrl+PageDown", Qt::Key_PageDown, Qt::ControlModifier, 1},
            {"Ctrl+PageUp", Qt::Key_PageUp, Qt::ControlModifier, -1},
        };
        // Controls of page 0 lose the focus when the page turns, so each press starts from
        // page 0 or 1, where the control stands.
        struct From {
            int id;
            int page;
        };
        const From settings_froms[] = {{tarnovex::control::start_button, 0},
                                       {tarnovex::control::settings_tabs, 0},
                                       {tarnovex::control::proxy_edit, 0},
                                       {tarnovex::control::proxy_list, 0},
                                       {tarnovex::control::user_agent_list, 1},
                                       {tarnovex::control::output_pane, 0},
                                       {tarnovex::control::status_box, 0}};
        for (const Press& press : presses) {
            for (const From& from : settings_froms) {
                const QString where =
                    QStringLiteral("%1 from %2").arg(press.name).arg(from.id);
                w->show_settings_page(from.page);
                w->show_log_page(0);
                focus(*w, from.id);
                QVERIFY2(focused_id(w.get()) == from.id, qPrintable(where));
                key(w.get(), press.key, press.modifiers);
                const int expected = (from.page + press.step + settings_count) % settings_count;
                QVERIFY2(settings_tabs->currentIndex() == expected, qPrintable(where));
                QVERIFY2(log_tabs->currentIndex() == 0, qPrintable(where));
                // The page itself turned, not only its tab.
                const int shown_list = expected == 0   ? tarnovex::control::proxy_list
                                       : expected == 1 ? tarnovex::control::user_agent_list
                                                       : 0;
                for (int list : {tarnovex::control::proxy_list,
                                 tarnovex::control::user_agent_list}) {
                    QVERIFY2(control<QWidget>(*w, list)->isVisible() == (list == shown_list),
                             qPrintable(where));
                }
            }
            const int log_froms[] = {tarnovex::control::log_tabs,
                                     tarnovex::control::access_log_pane};
            for (int from : log_froms) {
                const QString where = QStringLiteral("%1 from %2").arg(press.name).arg(from);
                w->show_settings_page(3);
                w->show_log_page(0);
                focus(*w, from);
                key(w.get(), press.key, press.modifiers);
                const int expected = (press.step + 4) % 4;
                QVERIFY2(log_tabs->currentIndex() == expected, qPrintable(where));
                QVERIFY2(settings_tabs->currentIndex() == 3, qPrintable(where));
                QVERIFY2(control<QWidget>(*w, expected == 1 ? tarnovex::control::send_log_pane
                                                            : tarnovex::control::send_recv_log_pane)
                             ->isVisible(),
                         qPrintable(where));
                QVERIFY2(!control<QWidget>(*w, tarnovex::control::access_log_pane)->isVisible(),
                         qPrintable(where));
            }
        }
        // Round and round: nine presses come back to the first page.
        w->show_settings_page(0);
        focus(*w, tarnovex::control::start_button);
        for (int turn = 0; turn < settings_count; ++turn) {
            key(w.get(), Qt::Key_PageDown, Qt::ControlModifier);
        }
        QCOMPARE(settings_tabs->currentIndex(), 0);
    }

    void return_in_a_box_presses_the_focused_button() {
        int answer = 0;
        // Queued before the dialog opens, because run_message_dialog does not return until it is
        // answered. The timer fires inside the dialog's event loop.
        QTimer::singleShot(0, [] {
            QWidget* box = QApplication::activeModalWidget();
            QVERIFY(box != nullptr);
            auto* no =
                box->findChild<QPushButton*>(QString::number(tarnovex::control::box_no_button));
            // The focus is put on No first, so the answer below shows that Return pressed the
            // focused button and not some default one.
            no->setFocus();
            QTest::keyClick(no, Qt::Key_Return);
        });
        // Runs without a parent window, so this case needs neither a WindowFixture nor activation.
        answer =
            run_message_dialog(nullptr, text_of(tarnovex::msg_save_before_exit),
                               text_of(tarnovex::caption_confirms), tarnovex::box_yes_no_cancel);
        QCOMPARE(answer, tarnovex::answer_no);
    }
};

// Supplies main with a QApplication, which the widgets need; the moc file must be included after
// the class it describes.
QTEST_MAIN(Keyboard)
#include "keyboard_test.moc"
