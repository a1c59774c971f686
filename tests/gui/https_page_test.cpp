// The HTTPS page on the real window: the mode switches, the tunnel port and pass host lists,
// what each refuses, changes, reports and saves, and how the keyboard reaches them.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest>

#include "command_test_support.h"
#include "common/controls.h"
#include "common/message_output.h"
#include "common/worker.h"
#include "gui_support.h"
#include "https_page_support.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "tls/authority.h"

using namespace command_tests;
using namespace https_page_tests;
using gui_support::WindowFixture;
namespace ctl = tarnovex::control;

namespace {


QStringList lines_of(const MainWindow& window, int list_id) {
    QStringList lines;
    auto* list = control<QListWidget>(window, list_id);
    for (int row = 0; row < list->count(); ++row) {
        lines << list->item(row)->text();
    }
    return lines;
}

QStringList stored_ports() {
    return locked([](const tarnovex::Settings& s) {
        QStringList out;
        for (const auto& entry : s.HTTPS_PORT_LIST.entries) {
            out << QString::fromUtf8(entry->port);
        }
        return out;
    });
}

QStringList stored_hosts() {
    return locked([](const tarnovex::Settings& s) {
        QStringList out;
        for (const auto& entry : s.HTTPS_PASS_LIST.entries) {
            out << QString::fromUtf8(entry->pattern);
        }
        return out;
    });
}

void type(const MainWindow& window, int id, const QString& text) {
    control<QLineEdit>(window, id)->setText(text);
}

QByteArray data_file() {
    QFile file(QString::fromLatin1(tarnovex::data_file_name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

SettingsData tunnel_data() {
    SettingsData data;
    data.behind_end = {"HTTPS_MODE",      "tunnel",      "HTTPS_EXTRA_CA", "0",
                       "HTTPS_PORT_LIST", "443",         "8443",           "HTTPS_PASS_LIST",
                       "*.bank.test",     "health.test", "EXTRA_END"};
    return data;
}

}  // namespace

class HttpsPage : public QObject {
    Q_OBJECT

  private slots:
    void the_page_shows_the_settings() {
        {
            WindowFixture w;  // a new installation
            QVERIFY(checked(*w, ctl::https_refuse));
            QVERIFY(!checked(*w, ctl::https_tunnel));
            QCOMPARE(lines_of(*w, ctl::https_port_list), QStringList({"443"}));
            QCOMPARE(lines_of(*w, ctl::pass_host_list), QStringList());
            QCOMPARE(control<QLineEdit>(*w, ctl::extra_ca_edit)->text(), QStringLiteral("0"));
        }
        SettingsData data = tunnel_data();
        data.behind_end[3] = "/etc/company/ca.pem";
        WindowFixture w(data.text());
        BoxRecorder boxes;
        QVERIFY(checked(*w, ctl::https_tunnel));
        QVERIFY(!checked(*w, ctl::https_refuse));
        QCOMPARE(lines_of(*w, ctl::https_port_list), QStringList({"443", "8443"}));
        QCOMPARE(lines_of(*w, ctl::pass_host_list), QStringList({"*.bank.test", "health.test"}));
        QCOMPARE(control<QLineEdit>(*w, ctl::extra_ca_edit)->text(),
                 QStringLiteral("/etc/company/ca.pem"));
        // Inspect can be chosen now; the authority's own page test covers what it makes.
        QVERIFY(control<QAbstractButton>(*w, ctl::https_inspect)->isEnabled());
        QCOMPARE(output_pane(*w), QString());
        QCOMPARE(tarnovex::changed_since_save(), 0);
        QCOMPARE(boxes.boxes(), QStringList());
    }

    void a_mode_switch_is_marked_once_the_change_is_made_and_saved_behind_end() {
        TimingGuard timing;
        WindowFixture w;
        BoxRecorder boxes;
        click(*w, ctl::https_tunnel);
        QCOMPARE(stored_mode(), QStringLiteral("tunnel"));
        QVERIFY(checked(*w, ctl::https_tunnel));
        QVERIFY(!checked(*w, ctl::https_refuse));
        QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_https_mode_set, "Tunnel")));
        QCOMPARE(tarnovex::changed_since_save(), 1);

        w->command(ctl::save_button);
        QVERIFY(
            data_file().endsWith("END\r\nTUG_HIDE_CONTENT\r\n0\r\nHTTPS_MODE\r\ntunnel\r\n"
                                 "HTTPS_EXTRA_CA\r\n0\r\nHTTPS_PORT_LIST\r\n443\r\nHTTPS_PASS_LIST\r\nEXTRA_END\r\n"));

        // Back to Refuse: the file is again what a file without the block was.
        click(*w, ctl::https_refuse);
        QVERIFY(checked(*w, ctl::https_refuse));
        w->command(ctl::save_button);
        QVERIFY(data_file().endsWith("RECV_HEADER_LIST\r\nEND\r\n"));

        // A change that times out leaves the marks and the setting as they were.
        tarnovex::timing().setting_wait_ms = 50;
        LockHolder held;
        click(*w, ctl::https_tunnel);
        QVERIFY(checked(*w, ctl::https_refuse));
        QVERIFY(!checked(*w, ctl::https_tunnel));
        QVERIFY(output_pane(*w).contains(
            report_line(tarnovex::msg_timeout, tarnovex::text(tarnovex::msg_https_mode_failed))));
        held.release();
        QCOMPARE(boxes.boxes(), QStringList());
    }

    void registration_stores_what_the_validators_accept_and_refuses_the_rest_with_a_box() {
        struct Case {
            int edit;
            int button;
            QString typed;
            int box;  // 0: registered
        };
        const QString host_252(252, 'h');
        const Case cases[] = {
            {ctl::https_port_edit, ctl::https_port_register_button, "8443", 0},
            {ctl::https_port_edit, ctl::https_port_register_button, "65535", 0},
            {ctl::https_port_edit, ctl::https_port_register_button, "0",
             tarnovex::msg_https_port_invalid},
            {ctl::https_port_edit, ctl::https_port_register_button, "65536",
             tarnovex::msg_https_port_invalid},
            {ctl::https_port_edit, ctl::https_port_register_button, "0443",
             tarnovex::msg_https_port_invalid},
            {ctl::https_port_edit, ctl::https_port_register_button, "44 3",
             tarnovex::msg_https_port_invalid},
            {ctl::https_port_edit, ctl::https_port_register_button, "",
             tarnovex::msg_https_port_invalid},
            {ctl::pass_host_edit, ctl::pass_host_register_button, "*.bank.test", 0},
            {ctl::pass_host_edit, ctl::pass_host_register_button, host_252, 0},
            {ctl::pass_host_edit, ctl::pass_host_register_button, "",
             tarnovex::msg_pass_host_invalid},
            {ctl::pass_host_edit, ctl::pass_host_register_button, "a b.test",
             tarnovex::msg_pass_host_invalid},
            {ctl::pass_host_edit, ctl::pass_host_register_button, "a.test:443",
             tarnovex::msg_pass_host_invalid},
            {ctl::pass_host_edit, ctl::pass_host_register_button, "EXTRA_END",
             tarnovex::msg_pass_host_invalid},
            {ctl::pass_host_edit, ctl::pass_host_register_button, "caf\u00e9.test",
             tarnovex::msg_pass_host_invalid},
        };
        WindowFixture w;
        BoxRecorder boxes;
        QStringList ports = {"443"};
        QStringList hosts;
        for (const Case& c : cases) {
            const QString what = c.typed.left(20);
            boxes.clear();
            const QString pane_before = output_pane(*w);
            type(*w, c.edit, c.typed);
            click(*w, c.button);
            const bool port = c.edit == ctl::https_port_edit;
            if (c.box == 0) {
                (port ? ports : hosts) << c.typed;
                QVERIFY2(boxes.boxes().isEmpty(), qPrintable(what));
                QCOMPARE(control<QLineEdit>(*w, c.edit)->text(), QString());
                const int report =
                    port ? tarnovex::msg_https_port_added : tarnovex::msg_pass_host_added;
                QCOMPARE(output_pane(*w), pane_before + c.typed + ":" +
                                              QString::fromUtf8(tarnovex::text(report)) + "\n");
            } else {
                QCOMPARE(
                    boxes.boxes(),
                    QStringList({BoxRecorder::box(c.box, tarnovex::caption_registration_failed)}));
                QCOMPARE(control<QLineEdit>(*w, c.edit)->text(), c.typed);
                QCOMPARE(output_pane(*w), pane_before);
            }
            QCOMPARE(stored_ports(), ports);
            QCOMPARE(stored_hosts(), hosts);
            QCOMPARE(lines_of(*w, ctl::https_port_list), ports);
            QCOMPARE(lines_of(*w, ctl::pass_host_list), hosts);
        }
        // The typing stops at the longest entry each list takes.
        QCOMPARE(control<QLineEdit>(*w, ctl::https_port_edit)->maxLength(), 5);
        QCOMPARE(control<QLineEdit>(*w, ctl::pass_host_edit)->maxLength(), 252);
    }

    void a_full_list_is_refused_with_its_own_box() {
        SettingsData data;
        data.behind_end = {"HTTPS_PORT_LIST"};
        for (int port = 1; port <= tarnovex::https_port_capacity; ++port) {
            data.behind_end.push_back(std::to_string(port));
        }
        data.behind_end.push_back("HTTPS_PASS_LIST");
        for (int host = 0; host < tarnovex::pass_host_capacity; ++host) {
            data.behind_end.push_back("h" + std::to_string(host) + ".test");
        }
        data.behind_end.push_back("EXTRA_END");
        WindowFixture w(data.text());
        BoxRecorder boxes;
        type(*w, ctl::https_port_edit, "8443");
        click(*w, ctl::https_port_register_button);
        type(*w, ctl::pass_host_edit, "more.test");
        click(*w, ctl::pass_host_register_button);
        QCOMPARE(boxes.boxes(),
                 QStringList({BoxRecorder::box(tarnovex::msg_https_port_list_full,
                                               tarnovex::caption_registration_failed),
                              BoxRecorder::box(tarnovex::msg_pass_host_list_full,
                                               tarnovex::caption_registration_failed)}));
        QCOMPARE(stored_ports().size(), tarnovex::https_port_capacity);
        QCOMPARE(stored_hosts().size(), tarnovex::pass_host_capacity);
    }

    void deletion_removes_the_selected_line_and_the_entry_behind_it() {
        TimingGuard timing;
        WindowFixture w(tunnel_data().text());
        BoxRecorder boxes;
        // Nothing selected: nothing happens.
        control<QListWidget>(*w, ctl::https_port_list)->clearSelection();
        click(*w, ctl::https_port_delete_button);
        QCOMPARE(stored_ports(), QStringList({"443", "8443"}));

        control<QListWidget>(*w, ctl::https_port_list)->setCurrentRow(1);
        click(*w, ctl::https_port_delete_button);
        QCOMPARE(stored_ports(), QStringList({"443"}));
        QCOMPARE(lines_of(*w, ctl::https_port_list), QStringList({"443"}));
        QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_https_port_deleted, "..")));

        control<QListWidget>(*w, ctl::pass_host_list)->setCurrentRow(0);
        click(*w, ctl::pass_host_delete_button);
        QCOMPARE(stored_hosts(), QStringList({"health.test"}));
        QCOMPARE(lines_of(*w, ctl::pass_host_list), QStringList({"health.test"}));
        QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_pass_host_deleted, "..")));
        QCOMPARE(tarnovex::changed_since_save(), 1);

        // A deletion that times out leaves the list and its lines as they were.
        tarnovex::timing().list_edit_wait_ms = 50;
        LockHolder held;
        control<QListWidget>(*w, ctl::pass_host_list)->setCurrentRow(0);
        click(*w, ctl::pass_host_delete_button);
        held.release();
        QCOMPARE(lines_of(*w, ctl::pass_host_list), QStringList({"health.test"}));
        QVERIFY(output_pane(*w).contains(report_line(
            tarnovex::msg_timeout, tarnovex::text(tarnovex::msg_pass_host_delete_failed))));
        QCOMPARE(boxes.boxes(), QStringList());
    }

    void the_extra_ca_file_is_none_or_a_file_of_pem_certificates() {
        TimingGuard timing;
        WindowFixture w;
        BoxRecorder boxes;
        // A real certificate to trust: an authority made in a folder of its own.
        QVERIFY(QDir().mkpath("company"));
        QCOMPARE(tarnovex::make_authority("company").state, tarnovex::AuthorityState::ready);
        tarnovex::load_authority(".");  // and none loaded for the window
        {
            QFile text_file("company/not_pem.txt");
            QVERIFY(text_file.open(QIODevice::WriteOnly));
            text_file.write("just text\n");
        }
        const QString path_252 = "company/" + QString(244, 'p');
        struct Case {
            const char* name;
            QString typed;
            int box;  // 0: taken; else the box's text
        };
        const Case cases[] = {
            {"a file of certificates", "company/tarnovex_ca.pem", 0},
            {"an absolute path", QDir::current().filePath("company/tarnovex_ca.pem"), 0},
            {"none", "0", 0},
            {"empty", "", tarnovex::msg_extra_ca_invalid},
            {"a control character", "company/\tca.pem", tarnovex::msg_extra_ca_invalid},
            {"252 characters, but no file", path_252, tarnovex::msg_extra_ca_unreadable},
            {"missing", "company/missing.pem", tarnovex::msg_extra_ca_unreadable},
            {"text, not PEM", "company/not_pem.txt", tarnovex::msg_extra_ca_unreadable},
            {"a folder", "company", tarnovex::msg_extra_ca_unreadable},
            {"the key, not a certificate", "company/tarnovex_ca.key",
             tarnovex::msg_extra_ca_unreadable},
        };
        QString stored = "0";
        for (const Case& c : cases) {
            boxes.clear();
            const QString pane_before = output_pane(*w);
            type(*w, ctl::extra_ca_edit, c.typed);
            click(*w, ctl::extra_ca_set_button);
            const QString stored_now = locked(
                [](const tarnovex::Settings& s) { return QString::fromUtf8(s.HTTPS_EXTRA_CA); });
            if (c.box == 0) {
                stored = c.typed;
                QVERIFY2(boxes.boxes().isEmpty(), c.name);
                QCOMPARE(output_pane(*w),
                         pane_before + c.typed + ":" +
                             QString::fromUtf8(tarnovex::text(tarnovex::msg_extra_ca_set)) + "\n");
            } else {
                QVERIFY2(boxes.boxes().size() == 1, c.name);
                const QString start =
                    QString::fromUtf8(tarnovex::text(tarnovex::caption_registration_failed)) +
                    " | " + QString::fromUtf8(tarnovex::text(c.box)).section("%s", 0, 0);
                QVERIFY2(boxes.boxes().first().startsWith(start),
                         qPrintable(boxes.boxes().first()));
                // What the box says of a file is never the file's content.
                QVERIFY2(!boxes.boxes().first().contains("PRIVATE"), c.name);
                QCOMPARE(output_pane(*w), pane_before);
            }
            QCOMPARE(stored_now, stored);
        }
        QCOMPARE(tarnovex::changed_since_save(), 1);
        // The typing stops at the longest path the data file takes (the edit refuses one more).
        QCOMPARE(control<QLineEdit>(*w, ctl::extra_ca_edit)->maxLength(), 252);

        // Saved behind END, and read back at the next start.
        type(*w, ctl::extra_ca_edit, "company/tarnovex_ca.pem");
        click(*w, ctl::extra_ca_set_button);
        w->command(ctl::save_button);
        QVERIFY(data_file().contains("\r\nHTTPS_EXTRA_CA\r\ncompany/tarnovex_ca.pem\r\n"));

        // A change that times out is reported as that, and not as made.
        tarnovex::timing().setting_wait_ms = 50;
        LockHolder held;
        boxes.clear();
        const QString pane_before = output_pane(*w);
        type(*w, ctl::extra_ca_edit, "0");
        click(*w, ctl::extra_ca_set_button);
        held.release();
        QCOMPARE(output_pane(*w),
                 pane_before + report_line(tarnovex::msg_timeout,
                                           tarnovex::text(tarnovex::msg_extra_ca_failed)));
        QCOMPARE(boxes.boxes(), QStringList());
    }

    void the_keyboard_reaches_every_control_of_the_page() {
        WindowFixture w;
        BoxRecorder boxes;
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        w->show_settings_page(https_page);

        // Return in an entry field registers what it holds.
        type(*w, ctl::pass_host_edit, "shop.test");
        control<QWidget>(*w, ctl::pass_host_edit)->setFocus();
        QTest::keyClick(control<QWidget>(*w, ctl::pass_host_edit), Qt::Key_Return);
        QCOMPARE(stored_hosts(), QStringList({"shop.test"}));
        type(*w, ctl::https_port_edit, "563");
        control<QWidget>(*w, ctl::https_port_edit)->setFocus();
        QTest::keyClick(control<QWidget>(*w, ctl::https_port_edit), Qt::Key_Return);
        QCOMPARE(stored_ports(), QStringList({"443", "563"}));

        // The arrows move along the mode row, Inspect included, and around; they only move
        // (so landing on Inspect makes nothing), Space chooses.
        auto* refuse = control<QWidget>(*w, ctl::https_refuse);
        refuse->setFocus();
        QTest::keyClick(refuse, Qt::Key_Right);
        QCOMPARE(w->focusWidget(), control<QWidget>(*w, ctl::https_tunnel));
        QTest::keyClick(w->focusWidget(), Qt::Key_Right);
        QCOMPARE(w->focusWidget(), control<QWidget>(*w, ctl::https_inspect));
        QTest::keyClick(w->focusWidget(), Qt::Key_Right);
        QCOMPARE(w->focusWidget(), refuse);
        QCOMPARE(stored_mode(), QStringLiteral("refuse"));
        QVERIFY(!QFile::exists(QString::fromLatin1(tarnovex::ca_certificate_file_name)));
        QTest::keyClick(refuse, Qt::Key_Left);
        QTest::keyClick(w->focusWidget(), Qt::Key_Left);
        QTest::keyClick(w->focusWidget(), Qt::Key_Space);
        QCOMPARE(stored_mode(), QStringLiteral("tunnel"));
        QVERIFY(checked(*w, ctl::https_tunnel));

        // Return in the extra CA field sets it.
        type(*w, ctl::extra_ca_edit, "missing.pem");
        control<QWidget>(*w, ctl::extra_ca_edit)->setFocus();
        QTest::keyClick(control<QWidget>(*w, ctl::extra_ca_edit), Qt::Key_Return);
        QCOMPARE(boxes.boxes().size(), 1);
        boxes.clear();

        // Tab visits the page in its layout, one stop for the mode row, at its mark.
        control<QWidget>(*w, ctl::settings_tabs)->setFocus();
        QList<int> visited;
        for (int i = 0; i < 15; ++i) {
            QTest::keyClick(w->focusWidget(), Qt::Key_Tab);
            visited << w->focusWidget()->objectName().toInt();
        }
        QCOMPARE(
            visited,
            QList<int>({ctl::https_tunnel, ctl::https_port_edit, ctl::https_port_register_button,
                        ctl::https_port_list, ctl::https_port_delete_button, ctl::pass_host_edit,
                        ctl::pass_host_register_button, ctl::pass_host_list,
                        ctl::pass_host_delete_button, ctl::extra_ca_edit, ctl::extra_ca_set_button,
                        ctl::ca_fingerprint_value, ctl::ca_export_button, ctl::ca_new_button,
                        ctl::ip_log_pane}));
        QCOMPARE(boxes.boxes(), QStringList());
    }
};

QTEST_MAIN(HttpsPage)
#include "https_page_test.moc"
