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
        for (int page = 0; page < 9; ++page) {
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
            {tarnovex::control::proxy_edit, "Proxy address"},
            {tarnovex::control::proxy_list, "Proxy list"},
            {tarnovex::control::output_pane, "Output"},
            {tarnovex::control::access_log_pane, "Access log"},
            {tarnovex::control::tag_script_dele, "SCRIPT Dele"},
            {tarnovex::control::tug_content_pass, "SCRIPT and STYLE content Pass"},
            {tarnovex::control::received_cookie_yes, "Received cookie Yes"},
            {tarnovex::control::access_log_file, "Access log File"},
            {tarnovex::control::send_recv_log_none, "Log of both headers None"},
            {tarnovex::control::start_button, "Start Server"},
            {tarnovex::control::proxy_register_button, "Proxy Registration"},
            {tarnovex::control::port_edit, "Port"},
            {tarnovex::control::status_box, "Last failed exchange"},
            {tarnovex::control::ca_fingerprint_value, "Certificate authority fingerprint"},
            {tarnovex::control::ca_export_button, "Export CA certificate"},
            {tarnovex::control::ca_new_button, "New certificate authority"},
            {tarnovex::control::extra_ca_edit, "Extra CA file"},
            {tarnovex::control::extra_ca_set_button, "Extra CA file Set"},
        };
        for (const auto& [id, name] : names) {
            QCOMPARE(accessible(*w, id)->text(QAccessible::Name), QString(name));
        }
        QCOMPARE(
            accessible(*w, tarnovex::control::proxy_true_button)->text(QAccessible::Description),
            QString("Sends requests through the selected proxy server"));
    }

    void the_dialogs_name_their_controls_too() {
        WindowFixture w;
        QStringList faults;
        std::size_t count = 0;
        auto seen = dialog_tests::in_dialog(
            *w, "IDD_MANYUA", tarnovex::control::batch_user_agents_exit_button,
            [&](QDialog& dialog) {
                const std::vector<Found> controls = focusable_controls(&dialog);
                count = controls.size();
                faults = naming_faults(controls);
            });
        w->command(tarnovex::control::user_agent_batch_button);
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
        QCOMPARE(switches, 14 * 2 + 2 + 2 * 2 + 2 + 4 * 4 + 2 + 3);

        // The marks are read as the commands set them, and pressing a switch through its
        // accessible action runs its command like a click.
        w->show_settings_page(2);
        QVERIFY(!accessible(*w, tarnovex::control::tag_img_dele)->state().checked);
        QVERIFY(accessible(*w, tarnovex::control::tag_img_pass)->state().checked);
        QAccessibleActionInterface* actions =
            accessible(*w, tarnovex::control::tag_img_dele)->actionInterface();
        QVERIFY(actions != nullptr);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(accessible(*w, tarnovex::control::tag_img_dele)->state().checked);
        QVERIFY(!accessible(*w, tarnovex::control::tag_img_pass)->state().checked);
        QVERIFY(output_pane(*w).contains(report_line(1472, " ")));

        // A change that fails leaves the marks as they were, and so reads them.
        tarnovex::fail_next_worker_start_for_test();
        QTest::mouseClick(control<QAbstractButton>(*w, tarnovex::control::tag_script_dele),
                          Qt::LeftButton);
        QVERIFY(!accessible(*w, tarnovex::control::tag_script_dele)->state().checked);
        QVERIFY(accessible(*w, tarnovex::control::tag_script_pass)->state().checked);
        QCOMPARE(boxes.boxes(), QStringList({"thread error | error"}));
    }

    void panes_and_the_status_box_are_read_only() {
        WindowFixture w;
        for (int id : {tarnovex::control::ip_log_pane, tarnovex::control::output_pane,
                       tarnovex::control::send_log_pane, tarnovex::control::recv_log_pane,
                       tarnovex::control::access_log_pane, tarnovex::control::send_recv_log_pane,
                       tarnovex::control::debug_pane, tarnovex::control::status_box,
                       tarnovex::control::ca_fingerprint_value}) {
            QVERIFY2(accessible(*w, id)->state().readOnly, qPrintable(QString::number(id)));
        }
        for (int id : {tarnovex::control::proxy_edit, tarnovex::control::user_agent_edit,
                       tarnovex::control::send_name_edit, tarnovex::control::send_value_edit,
                       tarnovex::control::recv_name_edit, tarnovex::control::recv_value_edit,
                       tarnovex::control::first_address_edit, tarnovex::control::last_address_edit,
                       tarnovex::control::port_edit, tarnovex::control::extra_ca_edit}) {
            QVERIFY2(!accessible(*w, id)->state().readOnly, qPrintable(QString::number(id)));
        }
        // What a pane holds is there to be read.
        tarnovex::window_port().edit_pane(tarnovex::control::output_pane, 0, "line one\r\n");
        QAccessibleTextInterface* text =
            accessible(*w, tarnovex::control::output_pane)->textInterface();
        QVERIFY(text != nullptr);
        QVERIFY(text->text(0, text->characterCount()).contains("line one"));
    }
};

QTEST_MAIN(Accessibility)
#include "accessibility_test.moc"
