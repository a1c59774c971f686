// What a screen reader or desktop automation finds in the window, walked through Qt's
// accessibility tree as they walk it: a name for every control that takes the focus, unique
// on its page, switches that are radio buttons with the marks the commands set, and panes
// and the status box that take no typing.
#include <QAccessible>
#include <QApplication>
#include <QPlainTextEdit>
#include <QtTest>
#include <functional>
#include <map>

#include "command_test_support.h"
#include "common/window_port.h"
#include "common/worker.h"
#include "dialog_test_support.h"
#include "gui_support.h"
#include "ui/keyboard.h"

using namespace command_tests;
using gui_support::WindowFixture;

namespace {

struct Found {
    QWidget* widget;
    QString name;
    QAccessible::Role role;
    QAccessible::State state;
};

// The widgets under `top` that a screen reader can move the focus to and that are on the
// screen now, as the accessibility tree presents them. Parts of a widget (tabs of a tab bar,
// lines of a list) belong to their widget and are passed over.
std::vector<Found> focusable_controls(QWidget* top) {
    std::vector<Found> found;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (node == nullptr) {
            return;
        }
        auto* widget = qobject_cast<QWidget*>(node->object());
        const QAccessible::State state = node->state();
        if (widget != nullptr && widget != top &&
            QAccessible::queryAccessibleInterface(widget) == node && state.focusable &&
            !state.invisible && widget->isVisible()) {
            found.push_back({widget, node->text(QAccessible::Name), node->role(), state});
        }
        for (int i = 0; i < node->childCount(); ++i) {
            walk(node->child(i));
        }
    };
    walk(QAccessible::queryAccessibleInterface(top));
    return found;
}

QString who(const Found& control) {
    return control.widget->objectName() + " (" + control.widget->metaObject()->className() + ")";
}

// Every control named, no name twice. A tab bar is read as its current tab, which names
// the pane it shows (accessible_names.h): that pair alone may share its name.
QStringList naming_faults(const std::vector<Found>& controls) {
    QStringList faults;
    std::map<QString, QString> seen;
    for (const Found& control : controls) {
        if (control.name.trimmed().isEmpty()) {
            faults << who(control) + " has no name";
            continue;
        }
        if (control.role == QAccessible::PageTabList) {
            continue;
        }
        auto [at, added] = seen.emplace(control.name, who(control));
        if (!added) {
            faults << QStringLiteral("%1 and %2 are both \"%3\"")
                          .arg(at->second, who(control), control.name);
        }
    }
    return faults;
}

QAccessibleInterface* accessible(const MainWindow& window, int id) {
    return QAccessible::queryAccessibleInterface(control<QWidget>(window, id));
}

}  // namespace

class Accessibility : public QObject {
    Q_OBJECT

  private slots:
    void every_focusable_control_has_a_name_of_its_own_on_each_page() {
        WindowFixture w;
        for (int page = 0; page < 8; ++page) {
            w->show_settings_page(page);
            for (int log = 0; log < 4; ++log) {
                w->show_log_page(log);
                const std::vector<Found> controls = focusable_controls(w.get());
                // The Control buttons, two tab bars, two panes, a log pane, the status box
                // and DEBUG, besides the page's own.
                QVERIFY2(controls.size() > 12, qPrintable(QString::number(page)));
                const QStringList faults = naming_faults(controls);
                QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("page %1, log %2: %3")
                                                          .arg(page)
                                                          .arg(log)
                                                          .arg(faults.join("; "))));
            }
        }
        // Names that say what a control is: by its label or page, a pane by its log, a
        // switch by its row and its choice, a picture button by its words.
        const std::pair<int, const char*> names[] = {
            {1015, "Proxy address"},
            {1013, "Proxy list"},
            {1082, "Output"},
            {1007, "Access log"},
            {1057, "SCRIPT Dele"},
            {1069, "Received cookie Yes"},
            {1154, "Access log File"},
            {1168, "Log of both headers None"},
            {1003, "Start Server"},
            {1083, "Proxy Registration"},
            {1140, "Port"},
            {1008, "Last failed exchange"},
        };
        for (const auto& [id, name] : names) {
            QCOMPARE(accessible(*w, id)->text(QAccessible::Name), QString(name));
        }
        QCOMPARE(accessible(*w, 1084)->text(QAccessible::Description),
                 QString("Sends requests through the selected proxy server"));
    }

    void the_dialogs_name_their_controls_too() {
        WindowFixture w;
        QStringList faults;
        std::size_t count = 0;
        auto seen = dialog_tests::in_dialog(*w, "IDD_MANYUA", 1149, [&](QDialog& dialog) {
            const std::vector<Found> controls = focusable_controls(&dialog);
            count = controls.size();
            faults = naming_faults(controls);
        });
        w->command(1150);
        QVERIFY(seen->found);
        QCOMPARE(count, std::size_t{3});  // the edit and its two buttons
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
    }

    void switches_are_radio_buttons_whose_marks_the_commands_set() {
        WindowFixture w;
        BoxRecorder boxes;
        int switches = 0;
        for (auto* button : w->findChildren<SwitchButton*>()) {
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(button);
            QVERIFY2(node->role() == QAccessible::RadioButton, qPrintable(button->objectName()));
            QVERIFY(node->state().checkable);
            ++switches;
        }
        QCOMPARE(switches, 14 * 2 + 2 * 2 + 2 + 4 * 4 + 2);

        // The marks are read as the commands set them, and pressing a switch through its
        // accessible action runs its command like a click.
        w->show_settings_page(2);
        QVERIFY(!accessible(*w, 1053)->state().checked);
        QVERIFY(accessible(*w, 1054)->state().checked);
        QAccessibleActionInterface* actions = accessible(*w, 1053)->actionInterface();
        QVERIFY(actions != nullptr);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(accessible(*w, 1053)->state().checked);
        QVERIFY(!accessible(*w, 1054)->state().checked);
        QVERIFY(output_pane(*w).contains(report_line(1472, " ")));

        // A change that fails leaves the marks as they were, and so reads them.
        tarnovex::fail_next_worker_start_for_test();
        QTest::mouseClick(control<QAbstractButton>(*w, 1057), Qt::LeftButton);
        QVERIFY(!accessible(*w, 1057)->state().checked);
        QVERIFY(accessible(*w, 1058)->state().checked);
        QCOMPARE(boxes.boxes(), QStringList({"thread error | error"}));
    }

    void panes_and_the_status_box_are_read_only() {
        WindowFixture w;
        for (int id : {1004, 1082, 1005, 1006, 1007, 1174, 1074, 1008}) {
            QVERIFY2(accessible(*w, id)->state().readOnly, qPrintable(QString::number(id)));
        }
        for (int id : {1015, 1037, 1023, 1024, 1030, 1031, 1010, 1185, 1140}) {
            QVERIFY2(!accessible(*w, id)->state().readOnly, qPrintable(QString::number(id)));
        }
        // What a pane holds is there to be read.
        tarnovex::window_port().edit_pane(tarnovex::control::output_pane, 0, "line one\r\n");
        QAccessibleTextInterface* text = accessible(*w, 1082)->textInterface();
        QVERIFY(text != nullptr);
        QVERIFY(text->text(0, text->characterCount()).contains("line one"));
    }
};

QTEST_MAIN(Accessibility)
#include "accessibility_test.moc"
