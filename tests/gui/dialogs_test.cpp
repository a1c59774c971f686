// The About, How to use and batch registration dialogs on the real window.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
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

// Opens modal dialogs through the window's command call and checks what each one leaves behind. A
// case arms in_dialog before calling command, because command returns only after the dialog has
// closed; the lambda runs in between and only records, and the checks follow. The batch cases
// compare places that must agree: message boxes, the dialog's edit, the window's list, the output
// pane and the stored settings. batch turns an open command into the numbers for that dialog, and
// register_batch uses them to open, type, register and close. Each case builds its own
// WindowFixture, so no entries carry over.
constexpr int batch_proxies = tarnovex::control::proxy_batch_button;
constexpr int batch_user_agents = tarnovex::control::user_agent_batch_button;

// The two batch dialogs: how to open, register in and close each, and where its entries go.
struct Batch {
    int open_id;
    // The dialog's object name, which in_dialog looks up among the window's children. It points at
    // a string literal, so copies of a Batch can share it.
    const char* name;
    int register_id;
    int exit_id;
    int list_id;
    // Number of the message the output pane shows after an accepted entry; added_line turns it
    // into the expected line.
    int report;
};

// Any number other than batch_proxies gets the user agent row, so an unrelated number is not
// reported as a mistake here.
Batch batch(int open_id) {
    if (open_id == batch_proxies) {
        return {batch_proxies,
                "IDD_MANYPROXY",
                tarnovex::control::batch_proxies_register_button,
                tarnovex::control::batch_proxies_exit_button,
                tarnovex::control::proxy_list,
                tarnovex::msg_proxy_added};
    }
    return {batch_user_agents,
            "IDD_MANYUA",
            tarnovex::control::batch_user_agents_register_button,
            tarnovex::control::batch_user_agents_exit_button,
            tarnovex::control::user_agent_list,
            tarnovex::msg_user_agent_added};
}

// What a batch registration left behind, seen from inside the dialog.
struct BatchOutcome {
    // The edit's text right after the Registration click. Accepted lines are gone from it and
    // unprocessed ones remain, so it shows where the run stopped. register_batch puts a marker
    // here when the dialog itself misbehaved.
    QString edit_after;
    bool still_open = false;
};

// Opens the batch dialog, types `typed`, clicks Registration, and closes the dialog.
BatchOutcome register_batch(MainWindow& window, const Batch& b, const QString& typed) {
    BatchOutcome outcome;
    // Capturing by reference works because the body runs during the command call below, while
    // these locals are still alive.
    auto seen = in_dialog(window, b.name, b.exit_id, [&](QDialog& dialog) {
        batch_edit(dialog)->setPlainText(typed);
        // The click returns after the registration run has ended, so the next two lines see its
        // result and not a state halfway through.
        click_in(dialog, b.register_id);
        outcome.edit_after = batch_text(dialog);
        outcome.still_open = dialog.isVisible();
    });
    window.command(b.open_id);
    // QVERIFY returns without a value, which this function cannot do. The marker equals no
    // expected edit text, so the caller's own comparison of edit_after fails and prints the
    // reason.
    if (!seen->found || !seen->closed_by_its_button) {
        outcome.edit_after = QStringLiteral("<dialog not found or not closed by its button>");
    }
    return outcome;
}

// Reads the rows as the widget shows them, apart from the settings, so a test can tell a missing
// row from a missing entry. control throws when the list is absent, so the pointer needs no check.
QStringList list_lines(const MainWindow& window, int id) {
    auto* list = control<QListWidget>(window, id);
    QStringList lines;
    for (int row = 0; row < list->count(); ++row) {
        lines << list->item(row)->text();
    }
    return lines;
}

// Copies the entries to plain strings inside the callback, so the result holds no pointer into the
// settings. A proxy is written as code, flag_a, flag_b and address: a newly registered "one:1"
// reads "0:0:1:one:1". A user agent is its text alone.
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

// The entry, a colon, the message and a line break: "one:1" gives "one:1:" followed by the message
// text.
QString added_line(const QString& entry, int report) {
    return entry + ":" + QString::fromUtf8(tarnovex::text(report)) + "\n";
}

}  // namespace

class Dialogs : public QObject {
    Q_OBJECT

  private slots:
    // QtTest runs this after each test function and each data row, even a failed one, so the 50 ms
    // wait set by batch_time_out_stops_without_a_box does not reach later cases.
    void cleanup() { tarnovex::reset_timing(); }

    void about_and_how_to_use_data();
    void about_and_how_to_use();
    void escape_presses_the_button_that_changes_nothing_data();
    void escape_presses_the_button_that_changes_nothing();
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
    // The non-empty label texts in the order findChildren returns them, leaving out the bitmap's
    // label. Adding a label to a dialog or changing their order changes this list.
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("About") << tarnovex::control::menu_about << "about"
                           << tarnovex::control::about_ok_button << "About TARNOVEX"
                           << QStringList({QString("TARNOVEX\n\nVersion 1.8\n\n") +
                                           tarnovex::about_notice_first_line + "\n" +
                                           tarnovex::about_notice_second_line});
    QTest::newRow("How to use") << tarnovex::control::menu_how_to_use << "IDD_USE"
                                << tarnovex::control::how_to_use_close_button << "How to..."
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

    auto seen = in_dialog(*w, name, close_id, [&](QDialog& dialog) {
        seen_caption = dialog.windowTitle();
        for (auto* label : dialog.findChildren<QLabel*>()) {
            if (label->objectName() == QString::number(image::dialog_bitmap)) {
                has_bitmap = !label->pixmap().isNull();
            } else if (!label->text().isEmpty()) {
                seen_texts << label->text();
            }
        }
    });
    w->command(command);

    QVERIFY(seen->found);
    QCOMPARE(seen_caption, caption);
    QCOMPARE(seen_texts, texts);
    QVERIFY(has_bitmap);
    QVERIFY(seen->closed_by_its_button);
}

void Dialogs::escape_presses_the_button_that_changes_nothing_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("name");
    QTest::newRow("About") << static_cast<int>(tarnovex::control::menu_about) << "about";
    QTest::newRow("How to use") << static_cast<int>(tarnovex::control::menu_how_to_use)
                                << "IDD_USE";
    QTest::newRow("proxy batch") << batch_proxies << "IDD_MANYPROXY";
    QTest::newRow("User-Agent batch") << batch_user_agents << "IDD_MANYUA";
}

void Dialogs::escape_presses_the_button_that_changes_nothing() {
    QFETCH(int, command);
    QFETCH(QString, name);
    WindowFixture w;
    bool open_after_escape = true;
    // Escape from inside a batch edit that holds entries: Exit, not Registration, and
    // nothing of the text reaches the list.
    auto seen = in_dialog(*w, name, 0, [&](QDialog& dialog) {
        QWidget* from = &dialog;
        if (QPlainTextEdit* edit = batch_edit(dialog)) {
            edit->setPlainText(command == batch_proxies ? "proxy.example:3128\ncache.example:8080"
                                                        : "Agent/1.0\nAgent/2.0");
            edit->setFocus();
            from = edit;
        }
        QTest::keyClick(from, Qt::Key_Escape);
        open_after_escape = dialog.isVisible();
    });
    w->command(command);

    QVERIFY(seen->found);
    QVERIFY(!open_after_escape);
    QVERIFY(seen->closed_in_body);
    if (command == batch_proxies || command == batch_user_agents) {
        QCOMPARE(stored_entries(command), QStringList());
        QCOMPARE(list_lines(*w, batch(command).list_id), QStringList());
        QCOMPARE(output_pane(*w), QString());
    }
    // The window is usable again: the dialog's loop ended.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

void Dialogs::batch_size_limit_data() {
    QTest::addColumn<int>("open_id");
    // A positive length is that many letters. A negative one is that many letters plus a line
    // break, so -4095 counts as 4095 + 2 = 4097 and is over the limit of 4096.
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("box");

    // The proxy box has a full stop after "KB" and the user agent box has none. The texts are
    // compared exactly, so the difference matters.
    QTest::newRow("4097 proxies") << batch_proxies << 4097
                                  << QString::fromUtf8("4097KB. | ") +
                                         tarnovex::text(tarnovex::msg_batch_too_long);
    QTest::newRow("4097 user agents")
        << batch_user_agents << 4097
        << QString::fromUtf8("4097KB | ") + tarnovex::text(tarnovex::msg_batch_too_long);
    // Within the limit, the one long line reaches the entry checks and is refused there.
    QTest::newRow("4096 proxies") << batch_proxies << 4096
                                  << BoxRecorder::box(tarnovex::msg_proxy_invalid,
                                                      tarnovex::caption_registration_failed);
    QTest::newRow("4096 user agents") << batch_user_agents << 4096
                                      << BoxRecorder::box(tarnovex::msg_user_agent_invalid,
                                                          tarnovex::caption_registration_failed);
    // A line break counts as two characters, as CR LF.
    QTest::newRow("4095 and a break")
        << batch_proxies << -4095
        << QString::fromUtf8("4097KB. | ") + tarnovex::text(tarnovex::msg_batch_too_long);
}

void Dialogs::batch_size_limit() {
    QFETCH(int, open_id);
    QFETCH(int, length);
    QFETCH(QString, box);
    WindowFixture w;
    BoxRecorder boxes;
    const Batch b = batch(open_id);
    QString typed = length > 0 ? QString(length, 'a') : QString(-length, 'a') + "\n";
    // The size boxes are the expected ones that contain "KB", so the expected box also tells which
    // result to check: the whole text refused, or one entry refused.
    const bool refused_whole = box.contains("KB");

    BatchOutcome outcome = register_batch(*w, b, typed);

    QCOMPARE(boxes.boxes(), QStringList({box}));
    // A text refused for its size stays exactly as typed. Otherwise the run has started and
    // written the remaining lines back with a break after each, so 4096 letters come back with a
    // line break added.
    QCOMPARE(outcome.edit_after, refused_whole ? typed : typed.trimmed() + "\n");
    QVERIFY(outcome.still_open);
    QCOMPARE(stored_entries(open_id), QStringList());
    QCOMPARE(output_pane(*w), QString());
}

// A refused line ends the run but does not undo earlier ones. Of the five entries here, the first
// two stay registered, "three" is refused, and the last two are not tried.
void Dialogs::batch_proxies_stop_at_a_line_without_port() {
    WindowFixture w;
    BoxRecorder boxes;
    const Batch b = batch(batch_proxies);

    BatchOutcome outcome = register_batch(*w, b, "\n\none:1\n\ntwo:2\nthree\n\n\nfour:4\nfive:5");

    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_proxy_invalid,
                                                          tarnovex::caption_registration_failed)}));
    // The blank lines went before the first entry was registered; the edit starts with the
    // refused entry and keeps everything after it.
    QCOMPARE(outcome.edit_after, QString("three\nfour:4\nfive:5\n"));
    QVERIFY(outcome.still_open);
    QCOMPARE(list_lines(*w, tarnovex::control::proxy_list), QStringList({"one:1", "two:2"}));
    QCOMPARE(stored_entries(batch_proxies), QStringList({"0:0:1:one:1", "0:0:1:two:2"}));
    QCOMPARE(output_pane(*w), added_line("one:1", tarnovex::msg_proxy_added) +
                                  added_line("two:2", tarnovex::msg_proxy_added));
    // Stays 1 after two registrations, and after three in the next test, so it marks that
    // something changed and does not count entries.
    QCOMPARE(tarnovex::changed_since_save(), 1);
}

void Dialogs::batch_user_agents_register_each_line() {
    SettingsData data;
    // One agent is stored beforehand to show that a batch adds after the existing entries and does
    // not replace them.
    data.user_agents = {"Agent/Old"};
    WindowFixture w(data.text());
    BoxRecorder boxes;
    const Batch b = batch(batch_user_agents);

    // Mixes CR LF and LF line ends. The first agent must be stored without a trailing CR, and the
    // final break must not produce a fourth entry.
    BatchOutcome outcome = register_batch(*w, b, "Agent/A (X11)\r\nAgent/B\nAgent/C\n");

    QCOMPARE(output_pane(*w), added_line("Agent/A (X11)", tarnovex::msg_user_agent_added) +
                                  added_line("Agent/B", tarnovex::msg_user_agent_added) +
                                  added_line("Agent/C", tarnovex::msg_user_agent_added));
    // The completion box comes once for the whole batch, after the last line; the runs that stop
    // early expect a failure box or none in its place.
    QCOMPARE(boxes.boxes(),
             QStringList({BoxRecorder::box(tarnovex::msg_batch_registered,
                                           tarnovex::caption_registration_complete)}));
    QCOMPARE(outcome.edit_after, QString());
    QVERIFY(outcome.still_open);
    const QStringList all({"Agent/Old", "Agent/A (X11)", "Agent/B", "Agent/C"});
    QCOMPARE(list_lines(*w, tarnovex::control::user_agent_list), all);
    QCOMPARE(stored_entries(batch_user_agents), all);
    QCOMPARE(tarnovex::changed_since_save(), 1);
}

void Dialogs::batch_refused_entry_stops_data() {
    QTest::addColumn<int>("open_id");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<int>("box_text");
    const QString with_nul = QString("ok:1") + QChar(0) + "x";

    QTest::newRow("proxy of three characters")
        << batch_proxies << "a:1" << tarnovex::msg_proxy_invalid;
    QTest::newRow("proxy without a colon")
        << batch_proxies << "proxyhost" << tarnovex::msg_proxy_invalid;
    QTest::newRow("proxy with a letter in the port")
        << batch_proxies << "host:80a" << tarnovex::msg_proxy_invalid;
    QTest::newRow("proxy with two colons")
        << batch_proxies << "a:b:1" << tarnovex::msg_proxy_invalid;
    // The checks read C texts; a NUL must not hide what follows it.
    QTest::newRow("proxy with a NUL") << batch_proxies << with_nul << tarnovex::msg_proxy_invalid;
    QTest::newRow("proxy on port 0") << batch_proxies << "host:0" << tarnovex::msg_proxy_invalid;
    QTest::newRow("proxy on port 65536")
        << batch_proxies << "host:65536" << tarnovex::msg_proxy_invalid;
    QTest::newRow("proxy with a blank")
        << batch_proxies << "pro xy:8080" << tarnovex::msg_proxy_invalid;
    // The line before it in the same batch put it on the list.
    QTest::newRow("proxy already in the list")
        << batch_proxies << "good:1" << tarnovex::msg_proxy_invalid;
    QTest::newRow("user agent 0") << batch_user_agents << "0" << tarnovex::msg_user_agent_invalid;
    QTest::newRow("user agent with a backslash")
        << batch_user_agents << "Agent\\1" << tarnovex::msg_user_agent_invalid;
    QTest::newRow("user agent of 217 characters")
        << batch_user_agents << QString(217, 'u') << tarnovex::msg_user_agent_invalid;
    QTest::newRow("user agent with a NUL")
        << batch_user_agents << with_nul << tarnovex::msg_user_agent_invalid;
}

void Dialogs::batch_refused_entry_stops() {
    QFETCH(int, open_id);
    QFETCH(QString, refused);
    QFETCH(int, box_text);
    WindowFixture w;
    BoxRecorder boxes;
    const Batch b = batch(open_id);

    // The refused entry stands between two good ones, so one case shows both that earlier work is
    // kept and that later lines are left alone. "good:1" passes the checks of both dialogs.
    BatchOutcome outcome = register_batch(*w, b, "good:1\n" + refused + "\nafter:2");

    QCOMPARE(boxes.boxes(),
             QStringList({BoxRecorder::box(box_text, tarnovex::caption_registration_failed)}));
    QCOMPARE(outcome.edit_after, refused + "\nafter:2\n");
    QCOMPARE(list_lines(*w, b.list_id), QStringList({"good:1"}));
    // Only the number is compared, because the stored form differs: a proxy carries its code and
    // flags in front, a user agent does not.
    QCOMPARE(stored_entries(open_id).size(), 1);
    QCOMPARE(output_pane(*w), added_line("good:1", b.report));
}

void Dialogs::batch_of_nothing_does_nothing_data() {
    QTest::addColumn<int>("open_id");
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty proxies") << batch_proxies << "";
    QTest::newRow("empty user agents") << batch_user_agents << "";
    // Blank lines are not entries, so this row expects the same as an empty edit: no box, no
    // output and no change mark. The edit still ends up empty.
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
    QTest::newRow("proxies") << batch_proxies << tarnovex::msg_proxy_list_full;
    QTest::newRow("user agents") << batch_user_agents << tarnovex::msg_user_agent_list_full;
}

void Dialogs::batch_stops_when_the_list_is_full() {
    QFETCH(int, open_id);
    QFETCH(int, box_text);
    SettingsData data;
    // Fills the list to one below its limit of 100. "last:1" then becomes the hundredth entry and
    // "over:2" meets the full list. The "host0:80" form is accepted in either list.
    for (int i = 0; i < 99; ++i) {
        (open_id == batch_proxies ? data.proxies : data.user_agents)
            .push_back("host" + std::to_string(i) + ":80");
    }
    WindowFixture w(data.text());
    BoxRecorder boxes;
    const Batch b = batch(open_id);

    BatchOutcome outcome = register_batch(*w, b, "last:1\nover:2\n");

    QCOMPARE(boxes.boxes(),
             QStringList({BoxRecorder::box(box_text, tarnovex::caption_registration_failed)}));
    QCOMPARE(outcome.edit_after, QString("over:2\n"));
    QCOMPARE(stored_entries(open_id).size(), 100);
    QCOMPARE(list_lines(*w, b.list_id).size(), 100);
    QCOMPARE(list_lines(*w, b.list_id).last(), QString("last:1"));
    QCOMPARE(output_pane(*w), added_line("last:1", b.report));
}

void Dialogs::batch_time_out_stops_without_a_box() {
    WindowFixture w;
    BoxRecorder boxes;
    // Shortens the wait for one entry, so the case runs into the time-out quickly.
    tarnovex::timing().batch_entry_wait_ms = 50;
    // Held through a pointer so that it can be released halfway through the case. Declared after
    // the window, it is also destroyed before it if a check returns early.
    auto busy = std::make_unique<LockHolder>();

    BatchOutcome outcome = register_batch(*w, batch(batch_proxies), "late:1\nnever:2");

    QCOMPARE(output_pane(*w),
             report_line(tarnovex::msg_timeout,
                         QString::fromUtf8(tarnovex::text(tarnovex::msg_proxy_add_failed))));
    QCOMPARE(boxes.boxes(), QStringList());
    // The entry that timed out stays in the edit, although its worker may still add it later.
    // "never:2" is not tried, so the pane above holds a single report.
    QCOMPARE(outcome.edit_after, QString("late:1\nnever:2\n"));
    QCOMPARE(list_lines(*w, tarnovex::control::proxy_list), QStringList());
    QCOMPARE(tarnovex::changed_since_save(), 0);

    // The worker was not stopped: it adds its entry once the lock is free, the later
    // entries stay unregistered.
    busy.reset();
    // The worker adds the entry from its own thread at a time the test does not control, so the
    // comparison is repeated until it matches.
    QTRY_COMPARE(stored_entries(batch_proxies), QStringList({"0:0:1:late:1"}));
}

void Dialogs::batch_worker_not_started_stops() {
    WindowFixture w;
    BoxRecorder boxes;
    BatchOutcome outcome;
    // Calls in_dialog directly because the failure must be armed between typing and the click, a
    // point register_batch does not offer.
    auto seen = in_dialog(
        *w, "IDD_MANYUA", tarnovex::control::batch_user_agents_exit_button, [&](QDialog& dialog) {
            batch_edit(dialog)->setPlainText("Agent/A\nAgent/B");
            // Applies to the next worker start only, so it is set right before the click that
            // should meet it.
            tarnovex::fail_next_worker_start_for_test();
            click_in(dialog, tarnovex::control::batch_user_agents_register_button);
            outcome.edit_after = batch_text(dialog);
        });
    w->command(batch_user_agents);

    // Checking found as well is not needed: in_dialog sets this flag only after it has found the
    // dialog.
    QVERIFY(seen->closed_by_its_button);
    QCOMPARE(boxes.boxes(), QStringList({"thread error | error"}));
    QCOMPARE(outcome.edit_after, QString("Agent/A\nAgent/B\n"));
    QCOMPARE(stored_entries(batch_user_agents), QStringList());
    QCOMPARE(output_pane(*w), QString());
}

// Supplies main with a QApplication. The moc file is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_MAIN(Dialogs)
#include "dialogs_test.moc"
