// The About, How to use and batch registration dialogs on the real window.
#include <QLabel>
#include <QListWidget>
#include <QtTest>

#include "command_test_support.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/worker.h"
#include "dialog_test_support.h"
#include "gui_support.h"
#include "settings/settings.h"

using namespace command_tests;
using namespace dialog_tests;
using gui_support::WindowFixture;

namespace {

constexpr int batch_proxies = 1145;
constexpr int batch_user_agents = 1150;

// The two batch dialogs: how to open, register in and close each, and where its entries go.
struct Batch {
    int open_id;
    const char* name;
    int register_id;
    int exit_id;
    int list_id;
    int report;
};

Batch batch(int open_id) {
    if (open_id == batch_proxies) {
        return {batch_proxies, "IDD_MANYPROXY", 1146, 1147, 1013, 1433};
    }
    return {batch_user_agents, "IDD_MANYUA", 1148, 1149, 1040, 1454};
}

// What a batch registration left behind, seen from inside the dialog.
struct BatchOutcome {
    QString edit_after;
    bool still_open = false;
};

// Opens the batch dialog, types `typed`, clicks Registration, and closes the dialog.
BatchOutcome register_batch(MainWindow& window, const Batch& b, const QString& typed) {
    BatchOutcome outcome;
    auto seen = in_dialog(window, b.name, b.exit_id, [&](QDialog& dialog) {
        batch_edit(dialog)->setPlainText(typed);
        click_in(dialog, b.register_id);
        outcome.edit_after = batch_text(dialog);
        outcome.still_open = dialog.isVisible();
    });
    window.command(b.open_id);
    if (!seen->found || !seen->closed_by_its_button) {
        outcome.edit_after = QStringLiteral("<dialog not found or not closed by its button>");
    }
    return outcome;
}

QStringList list_lines(const MainWindow& window, int id) {
    auto* list = control<QListWidget>(window, id);
    QStringList lines;
    for (int row = 0; row < list->count(); ++row) {
        lines << list->item(row)->text();
    }
    return lines;
}

QStringList stored_entries(int open_id) {
    return locked([open_id](tarnovex::Settings& s) {
        QStringList out;
        if (open_id == batch_proxies) {
            for (const auto& proxy : s.PROXY_LIST.entries) {
                out << QString("%1:%2:%3:%4")
                           .arg(proxy->code, proxy->flag_a, proxy->flag_b, proxy->address);
            }
        } else {
            for (const auto& agent : s.USER_AGENT_LIST.entries) {
                out << agent->text;
            }
        }
        return out;
    });
}

QString added_line(const QString& entry, int report) {
    return entry + ":" + QString::fromUtf8(tarnovex::text(report)) + "\n";
}

}  // namespace

class Dialogs : public QObject {
    Q_OBJECT

  private slots:
    void cleanup() { tarnovex::reset_timing(); }

    void about_and_how_to_use_data();
    void about_and_how_to_use();
    void batch_size_limit_data();
    void batch_size_limit();
    void batch_proxies_stop_at_a_line_without_port();
    void batch_user_agents_register_each_line();
    void batch_refused_entry_stops_data();
    void batch_refused_entry_stops();
    void batch_of_nothing_does_nothing_data();
    void batch_of_nothing_does_nothing();
    void batch_stops_when_the_list_is_full_data();
    void batch_stops_when_the_list_is_full();
    void batch_time_out_stops_without_a_box();
    void batch_worker_not_started_stops();
};

void Dialogs::about_and_how_to_use_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("close_id");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("About") << 103 << "about" << 1112 << "About TARNOVEX"
                           << QStringList({QString("TARNOVEX\n\nVersion 1.8\n\n") +
                                           tarnovex::about_notice_first_line + "\n" +
                                           tarnovex::about_notice_second_line});
    QTest::newRow("How to use") << 105 << "IDD_USE" << 9902 << "How to..."
                                << QStringList({"Please refer to the explanation of HP.",
                                                tarnovex::help_address});
}

void Dialogs::about_and_how_to_use() {
    QFETCH(int, command);
    QFETCH(QString, name);
    QFETCH(int, close_id);
    QFETCH(QString, caption);
    QFETCH(QStringList, texts);
    WindowFixture w;
    QString seen_caption;
    QStringList seen_texts;
    bool has_bitmap = false;
    bool open_after_escape = false;

    auto seen = in_dialog(*w, name, close_id, [&](QDialog& dialog) {
        seen_caption = dialog.windowTitle();
        for (auto* label : dialog.findChildren<QLabel*>()) {
            if (label->objectName() == "117") {
                has_bitmap = !label->pixmap().isNull();
            } else if (!label->text().isEmpty()) {
                seen_texts << label->text();
            }
        }
        // Only the dialog's own button ends it.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        open_after_escape = dialog.isVisible();
    });
    w->command(command);

    QVERIFY(seen->found);
    QCOMPARE(seen_caption, caption);
    QCOMPARE(seen_texts, texts);
    QVERIFY(has_bitmap);
    QVERIFY(open_after_escape);
    QVERIFY(seen->closed_by_its_button);
}

void Dialogs::batch_size_limit_data() {
    QTest::addColumn<int>("open_id");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("box");

    QTest::newRow("4097 proxies") << batch_proxies << 4097
                                  << QString::fromUtf8("4097KB. | ") + tarnovex::text(1442);
    QTest::newRow("4097 user agents")
        << batch_user_agents << 4097 << QString::fromUtf8("4097KB | ") + tarnovex::text(1442);
    // Within the limit, the one long line reaches the entry checks and is refused there.
    QTest::newRow("4096 proxies") << batch_proxies << 4096 << BoxRecorder::box(1440, 1443);
    QTest::newRow("4096 user agents") << batch_user_agents << 4096 << BoxRecorder::box(1460, 1443);
    // A line break counts as two characters, as CR LF.
    QTest::newRow("4095 and a break")
        << batch_proxies << -4095 << QString::fromUtf8("4097KB. | ") + tarnovex::text(1442);
}

void Dialogs::batch_size_limit() {
    QFETCH(int, open_id);
    QFETCH(int, length);
    QFETCH(QString, box);
    WindowFixture w;
    BoxRecorder boxes;
    const Batch b = batch(open_id);
    QString typed = length > 0 ? QString(length, 'a') : QString(-length, 'a') + "\n";
    const bool refused_whole = box.contains("KB");

    BatchOutcome outcome = register_batch(*w, b, typed);

    QCOMPARE(boxes.boxes(), QStringList({box}));
    QCOMPARE(outcome.edit_after, refused_whole ? typed : typed.trimmed() + "\n");
    QVERIFY(outcome.still_open);
    QCOMPARE(stored_entries(open_id), QStringList());
    QCOMPARE(output_pane(*w), QString());
}

void Dialogs::batch_proxies_stop_at_a_line_without_port() {
    WindowFixture w;
    BoxRecorder boxes;
    const Batch b = batch(batch_proxies);

    BatchOutcome outcome = register_batch(*w, b, "\n\none:1\n\ntwo:2\nthree\n\n\nfour:4\nfive:5");

    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(1440, 1443)}));
    // The blank lines went before the first entry was registered; the edit starts with the
    // refused entry and keeps everything after it.
    QCOMPARE(outcome.edit_after, QString("three\nfour:4\nfive:5\n"));
    QVERIFY(outcome.still_open);
    QCOMPARE(list_lines(*w, 1013), QStringList({"one:1", "two:2"}));
    QCOMPARE(stored_entries(batch_proxies), QStringList({"0:0:1:one:1", "0:0:1:two:2"}));
    QCOMPARE(output_pane(*w), added_line("one:1", 1433) + added_line("two:2", 1433));
    QCOMPARE(tarnovex::changed_since_save(), 1);
}

void Dialogs::batch_user_agents_register_each_line() {
    SettingsData data;
    data.user_agents = {"Agent/Old"};
    WindowFixture w(data.text());
    BoxRecorder boxes;
    const Batch b = batch(batch_user_agents);

    BatchOutcome outcome = register_batch(*w, b, "Agent/A (X11)\r\nAgent/B\nAgent/C\n");

    QCOMPARE(output_pane(*w), added_line("Agent/A (X11)", 1454) + added_line("Agent/B", 1454) +
                                  added_line("Agent/C", 1454));
    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(1444, 1445)}));
    QCOMPARE(outcome.edit_after, QString());
    QVERIFY(outcome.still_open);
    const QStringList all({"Agent/Old", "Agent/A (X11)", "Agent/B", "Agent/C"});
    QCOMPARE(list_lines(*w, 1040), all);
    QCOMPARE(stored_entries(batch_user_agents), all);
    QCOMPARE(tarnovex::changed_since_save(), 1);
}

void Dialogs::batch_refused_entry_stops_data() {
    QTest::addColumn<int>("open_id");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<int>("box_text");
    const QString with_nul = QString("ok:1") + QChar(0) + "x";

    QTest::newRow("proxy of three characters") << batch_proxies << "a:1" << 1440;
    QTest::newRow("proxy without a colon") << batch_proxies << "proxyhost" << 1440;
    QTest::newRow("proxy with a letter in the port") << batch_proxies << "host:80a" << 1440;
    QTest::newRow("proxy with two colons") << batch_proxies << "a:b:1" << 1440;
    // The checks read C texts; a NUL must not hide what follows it.
    QTest::newRow("proxy with a NUL") << batch_proxies << with_nul << 1440;
    QTest::newRow("user agent 0") << batch_user_agents << "0" << 1460;
    QTest::newRow("user agent with a backslash") << batch_user_agents << "Agent\\1" << 1460;
    QTest::newRow("user agent of 217 characters") << batch_user_agents << QString(217, 'u') << 1460;
    QTest::newRow("user agent with a NUL") << batch_user_agents << with_nul << 1460;
}

void Dialogs::batch_refused_entry_stops() {
    QFETCH(int, open_id);
    QFETCH(QString, refused);
    QFETCH(int, box_text);
    WindowFixture w;
    BoxRecorder boxes;
    const Batch b = batch(open_id);

    BatchOutcome outcome = register_batch(*w, b, "good:1\n" + refused + "\nafter:2");

    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(box_text, 1443)}));
    QCOMPARE(outcome.edit_after, refused + "\nafter:2\n");
    QCOMPARE(list_lines(*w, b.list_id), QStringList({"good:1"}));
    QCOMPARE(stored_entries(open_id).size(), 1);
    QCOMPARE(output_pane(*w), added_line("good:1", b.report));
}

void Dialogs::batch_of_nothing_does_nothing_data() {
    QTest::addColumn<int>("open_id");
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty proxies") << batch_proxies << "";
    QTest::newRow("empty user agents") << batch_user_agents << "";
    QTest::newRow("blank lines only") << batch_proxies << "\n\n\r\n\n";
}

void Dialogs::batch_of_nothing_does_nothing() {
    QFETCH(int, open_id);
    QFETCH(QString, typed);
    WindowFixture w;
    BoxRecorder boxes;

    BatchOutcome outcome = register_batch(*w, batch(open_id), typed);

    QCOMPARE(boxes.boxes(), QStringList());
    QCOMPARE(output_pane(*w), QString());
    QCOMPARE(outcome.edit_after, QString());
    QCOMPARE(stored_entries(open_id), QStringList());
    QCOMPARE(tarnovex::changed_since_save(), 0);
}

void Dialogs::batch_stops_when_the_list_is_full_data() {
    QTest::addColumn<int>("open_id");
    QTest::addColumn<int>("box_text");
    QTest::newRow("proxies") << batch_proxies << 1438;
    QTest::newRow("user agents") << batch_user_agents << 1459;
}

void Dialogs::batch_stops_when_the_list_is_full() {
    QFETCH(int, open_id);
    QFETCH(int, box_text);
    SettingsData data;
    for (int i = 0; i < 99; ++i) {
        (open_id == batch_proxies ? data.proxies : data.user_agents)
            .push_back("host" + std::to_string(i) + ":80");
    }
    WindowFixture w(data.text());
    BoxRecorder boxes;
    const Batch b = batch(open_id);

    BatchOutcome outcome = register_batch(*w, b, "last:1\nover:2\n");

    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(box_text, 1443)}));
    QCOMPARE(outcome.edit_after, QString("over:2\n"));
    QCOMPARE(stored_entries(open_id).size(), 100);
    QCOMPARE(list_lines(*w, b.list_id).size(), 100);
    QCOMPARE(list_lines(*w, b.list_id).last(), QString("last:1"));
    QCOMPARE(output_pane(*w), added_line("last:1", b.report));
}

void Dialogs::batch_time_out_stops_without_a_box() {
    WindowFixture w;
    BoxRecorder boxes;
    tarnovex::timing().batch_entry_wait_ms = 50;
    auto busy = std::make_unique<LockHolder>();

    BatchOutcome outcome = register_batch(*w, batch(batch_proxies), "late:1\nnever:2");

    QCOMPARE(output_pane(*w), report_line(1421, QString::fromUtf8(tarnovex::text(1429))));
    QCOMPARE(boxes.boxes(), QStringList());
    QCOMPARE(outcome.edit_after, QString("late:1\nnever:2\n"));
    QCOMPARE(list_lines(*w, 1013), QStringList());
    QCOMPARE(tarnovex::changed_since_save(), 0);

    // The worker was not stopped: it adds its entry once the lock is free, the later
    // entries stay unregistered.
    busy.reset();
    QTRY_COMPARE(stored_entries(batch_proxies), QStringList({"0:0:1:late:1"}));
}

void Dialogs::batch_worker_not_started_stops() {
    WindowFixture w;
    BoxRecorder boxes;
    BatchOutcome outcome;
    auto seen = in_dialog(*w, "IDD_MANYUA", 1149, [&](QDialog& dialog) {
        batch_edit(dialog)->setPlainText("Agent/A\nAgent/B");
        tarnovex::fail_next_worker_start_for_test();
        click_in(dialog, 1148);
        outcome.edit_after = batch_text(dialog);
    });
    w->command(batch_user_agents);

    QVERIFY(seen->closed_by_its_button);
    QCOMPARE(boxes.boxes(), QStringList({"thread error | error"}));
    QCOMPARE(outcome.edit_after, QString("Agent/A\nAgent/B\n"));
    QCOMPARE(stored_entries(batch_user_agents), QStringList());
    QCOMPARE(output_pane(*w), QString());
}

QTEST_MAIN(Dialogs)
#include "dialogs_test.moc"
