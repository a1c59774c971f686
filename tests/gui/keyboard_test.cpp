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

constexpr int tug_page = 2;
constexpr int other_page = 7;

// The keys go to the widget that has the focus within the window or dialog that `in`
// belongs to, whichever window the system holds active at the moment.
QWidget* focused(const QWidget* in) {
    return in != nullptr ? in->window()->focusWidget() : nullptr;
}

int focused_id(const QWidget* in) {
    QWidget* widget = focused(in);
    bool number = false;
    const int id = widget != nullptr ? widget->objectName().toInt(&number) : 0;
    return number ? id : 0;
}

void key(const QWidget* in, int key_code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(focused(in), static_cast<Qt::Key>(key_code), modifiers);
}

// Shows the window active, so the keyboard reaches it.
bool activate(MainWindow& window) {
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

void focus(const MainWindow& window, int id) {
    control<QWidget>(window, id)->setFocus(Qt::OtherFocusReason);
}

// The controls Tab visits from the Start Server button until it comes back to it.
QList<int> tab_round(const MainWindow& window) {
    focus(window, 1003);
    QList<int> visited;
    for (int step = 0; step < 80; ++step) {
        visited << focused_id(&window);
        key(&window, Qt::Key_Tab);
        if (focused_id(&window) == 1003) {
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
    void init() { tarnovex::timing().clear_ms = 20; }
    void cleanup() { tarnovex::reset_timing(); }

    void return_or_enter_on_a_focused_button_presses_it() {
        WindowFixture w;
        QVERIFY(activate(*w));
        focus(*w, 1090);  // Clear
        key(w.get(), Qt::Key_Return);
        QCOMPARE(output_pane(*w), report_line(1621, "."));

        w->show_settings_page(0);
        focus(*w, 1080);  // no proxy: the keypad's Enter
        key(w.get(), Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(output_pane(*w).endsWith(report_line(1437, " ")));

        // A switch is a button too.
        w->show_settings_page(tug_page);
        focus(*w, 1053);
        key(w.get(), Qt::Key_Return);
        QVERIFY(output_pane(*w).endsWith(report_line(1472, " ")));
        QVERIFY(control<QAbstractButton>(*w, 1053)->isChecked());
    }

    void return_in_an_entry_edit_presses_its_pages_button() {
        WindowFixture w;
        BoxRecorder boxes;
        QVERIFY(activate(*w));
        struct Entry {
            int page;
            std::vector<std::pair<int, QString>> typed;  // edits filled, Return in the last
        };
        const Entry entries[] = {
            {0, {{1015, "proxy.example:3128"}}},
            {1, {{1037, "Agent/1.0"}}},
            {4, {{1023, "X-Sent"}, {1024, "one"}}},
            {5, {{1031, "two"}, {1030, "X-Received"}}},
            {6, {{1010, "10.0.0.1"}, {1185, "10.0.0.9"}}},
            {other_page, {{1140, "9090"}}},
        };
        for (const Entry& entry : entries) {
            w->show_settings_page(entry.page);
            for (const auto& [id, text] : entry.typed) {
                focus(*w, id);
                control<QLineEdit>(*w, id)->clear();
                QTest::keyClicks(control<QLineEdit>(*w, id), text);
            }
            key(w.get(), Qt::Key_Return);
        }
        QCOMPARE(lines_of(*w, 1013), QStringList({"proxy.example:3128"}));
        QCOMPARE(lines_of(*w, 1040), QStringList({"Agent/1.0"}));
        QCOMPARE(lines_of(*w, 1026), QStringList({"X-Sent:one => add = FALSE"}));
        QCOMPARE(lines_of(*w, 1032), QStringList({"X-Received:two => add = FALSE"}));
        QCOMPARE(locked([](tarnovex::Settings& s) { return QString(s.ALLOW_USER); }),
                 QString("10.0.0.1to10.0.0.9"));
        QCOMPARE(boxes.boxes(),
                 QStringList({BoxRecorder::box(1550, 1408), BoxRecorder::box(1602, 1611)}));
        QCOMPARE(locked([](tarnovex::Settings& s) { return QString(s.TARN_PORT); }),
                 QString("9090"));

        // The status box takes no typing and no Return.
        auto* status = control<QLineEdit>(*w, tarnovex::control::status_box);
        QVERIFY(status->isReadOnly());
        focus(*w, tarnovex::control::status_box);
        QTest::keyClicks(status, "typed");
        key(w.get(), Qt::Key_Return);
        QCOMPARE(status->text(), QString());
        QCOMPARE(boxes.boxes().size(), 2);
    }

    void tab_follows_the_layout_of_the_shown_page() {
        WindowFixture w;
        QVERIFY(activate(*w));
        const QList<int> around = {1004, 1082, 1096, 1007, 1008, 1077};
        const QList<int> control_group = {1003, 1090, 1089, 1085, 1002, 1092};

        using Ids = QList<int>;
        w->show_settings_page(0);
        const Ids proxy_page =
            control_group + Ids{1015, 1083, 1013, 1084, 1080, 1019, 1145} + around;
        QCOMPARE(tab_round(*w), proxy_page);

        // One stop per row of switches, at its marked button: HTTP/1.1 and GUI for each log
        // in a new file.
        w->show_settings_page(other_page);
        const Ids other_setting_page =
            control_group + Ids{1140, 1141, 1151, 1153, 1157, 1161, 1165} + around;
        QCOMPARE(tab_round(*w), other_setting_page);

        // The Tug page reads a column at a time; the shown log pane is the one visited.
        w->show_settings_page(tug_page);
        w->show_log_page(2);
        const Ids tug_page_ids = control_group + Ids{1044, 1046, 1048, 1050, 1052, 1054, 1058,
                                                     1060, 1062, 1064, 1066, 1068, 1179, 1181} +
                                 Ids{1004, 1082, 1096, 1006, 1008, 1077};
        QCOMPARE(tab_round(*w), tug_page_ids);
        // Backwards the same way.
        focus(*w, 1044);
        key(w.get(), Qt::Key_Backtab);
        QCOMPARE(focused_id(w.get()), 1092);
        QVERIFY(!control<QWidget>(*w, 1074)->hasFocus());
    }

    void arrows_move_within_one_row_and_change_nothing() {
        WindowFixture w;
        QVERIFY(activate(*w));
        struct Row {
            int page;
            QList<int> buttons;
        };
        const Row rows[] = {
            {tug_page, {1043, 1044}}, {tug_page, {1180, 1181}},
            {3, {1069, 1070}},        {other_page, {1153, 1154, 1155, 1156}},
            {6, {1183, 1184}},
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
        QVERIFY(control<QAbstractButton>(*w, 1044)->isChecked());
        QVERIFY(control<QAbstractButton>(*w, 1183)->isChecked());

        // Tab comes back to the button the arrows left the focus on.
        w->show_settings_page(tug_page);
        focus(*w, 1044);
        key(w.get(), Qt::Key_Left);
        QCOMPARE(focused_id(w.get()), 1043);
        key(w.get(), Qt::Key_Tab);
        QCOMPARE(focused_id(w.get()), 1046);
        key(w.get(), Qt::Key_Backtab);
        QCOMPARE(focused_id(w.get()), 1043);
    }

    void batch_dialog_keys() {
        WindowFixture w;
        BoxRecorder boxes;
        QVERIFY(activate(*w));
        QString typed_text;
        int after_tab = 0;
        int after_backtab = 0;
        bool registered_by_return = false;
        auto seen = dialog_tests::in_dialog(*w, "IDD_MANYPROXY", 0, [&](QDialog& dialog) {
            static_cast<void>(QTest::qWaitForWindowActive(&dialog));
            QPlainTextEdit* edit = dialog_tests::batch_edit(dialog);
            edit->setFocus();
            QTest::keyClicks(edit, "one:1");
            QTest::keyClick(edit, Qt::Key_Tab, Qt::ControlModifier);
            QTest::keyClicks(edit, "x");
            typed_text = edit->toPlainText();
            edit->setPlainText("one:1\ntwo:2");
            QTest::keyClick(edit, Qt::Key_Tab);
            after_tab = focused_id(&dialog);
            QTest::keyClick(focused(&dialog), Qt::Key_Backtab);
            after_backtab = focused_id(&dialog);
            QTest::keyClick(edit, Qt::Key_Tab);
            QTest::keyClick(focused(&dialog), Qt::Key_Return);
            registered_by_return = edit->toPlainText().isEmpty();
            // Exit, by the keys alone.
            QTest::keyClick(focused(&dialog), Qt::Key_Tab);
            QTest::keyClick(focused(&dialog), Qt::Key_Return);
        });
        w->command(1145);
        QVERIFY(seen->found);
        QCOMPARE(typed_text, QString("one:1\tx"));
        QCOMPARE(after_tab, 1146);
        QCOMPARE(after_backtab, 1001);
        QVERIFY(registered_by_return);
        QCOMPARE(lines_of(*w, 1013), QStringList({"one:1", "two:2"}));
        QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(1444, 1445)}));
        QVERIFY(w->findChild<QDialog*>("IDD_MANYPROXY") == nullptr ||
                !w->findChild<QDialog*>("IDD_MANYPROXY")->isVisible());
    }

    void return_in_a_box_presses_the_focused_button() {
        int answer = 0;
        QTimer::singleShot(0, [] {
            QWidget* box = QApplication::activeModalWidget();
            QVERIFY(box != nullptr);
            auto* no = box->findChild<QPushButton*>("1206");
            no->setFocus();
            QTest::keyClick(no, Qt::Key_Return);
        });
        answer =
            run_message_dialog(nullptr, text_of(1414), text_of(1416), tarnovex::box_yes_no_cancel);
        QCOMPARE(answer, tarnovex::answer_no);
    }
};

QTEST_MAIN(Keyboard)
#include "keyboard_test.moc"
