// Start, Stop, Clear, Save, the menu and the close sequence on the real window, with the
// real engine listening on an ephemeral loopback port.
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "command_test_support.h"
#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "engine/listener.h"
#include "gui_support.h"
#include "settings/settings.h"
#include "settings/settings_file.h"

using namespace command_tests;
using gui_support::WindowFixture;

namespace {

// A file that cannot be opened reads as empty, so a contains() check on it is false rather than an
// error.
QByteArray data_file() {
    QFile file(QString::fromLatin1(tarnovex::data_file_name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Starts the server from its button on a port the system picks.
bool start_from_the_button(MainWindow& window) {
    // Port "0" lets the system choose. It is written straight into the settings, past the window,
    // so starting the server does not by itself make exit ask about saving;
    // close_with_nothing_changed_asks_nothing() depends on that.
    locked([](tarnovex::Settings& s) { return tarnovex::copy_text(s.TARN_PORT, "0"); });
    QTest::mouseClick(control<QPushButton>(window, tarnovex::control::start_button),
                      Qt::LeftButton);
    // qWaitFor keeps the window's events running while the listener comes up, and gives false if
    // no port appears within 5 seconds.
    return QTest::qWaitFor([] { return tarnovex::listening_port() != 0; }, 5000);
}

// A change through the window, so the changed-since-save flag is set as a user sets it.
void change_a_setting(MainWindow& window) {
    // The page goes first because the switch must be on screen to take a mouse click. A change
    // that succeeds leaves SET_COOKIE at "1", which the tests look for in the settings and in the
    // file.
    window.show_settings_page(3);
    QTest::mouseClick(control<QAbstractButton>(window, tarnovex::control::received_cookie_yes),
                      Qt::LeftButton);
}

// The QString is built inside the lock, so the caller gets a copy and no pointer into the
// settings.
QString set_cookie() {
    return locked([](tarnovex::Settings& s) { return QString(s.SET_COOKIE); });
}

// Serves as the sign of whether the lists are still held: tag_switch_capacity while the window
// lives on, 0 after the close sequence has released them.
int tag_count() {
    return locked([](tarnovex::Settings& s) { return s.TUG_JOB.count(); });
}

// Atomic because the save worker uses them while the test runs on the window's thread. In
// port_at_save, -1 means the hook never ran, while 0 means it ran with no server listening.
std::atomic<int> port_at_save{-1};
std::atomic<int> save_hook_sleep_ms{0};

// The port is noted before the sleep, so a long delay cannot change what is recorded. Returning 1
// lets the save go on to write the file.
int note_port_at_save() {
    port_at_save.store(tarnovex::listening_port());
    std::this_thread::sleep_for(std::chrono::milliseconds(save_hook_sleep_ms.load()));
    return 1;
}

// The override cursor's shape as the save worker sees it, -1 for none. The window's thread
// set it before it started the worker and waits meanwhile, so reading it here is safe.
std::atomic<int> cursor_at_save{-2};

// A result of -2 after a save means this hook was not reached, which keeps that case apart from
// -1, a save without a busy cursor.
int note_cursor_at_save() {
    const QCursor* cursor = QApplication::overrideCursor();
    cursor_at_save.store(cursor != nullptr ? static_cast<int>(cursor->shape()) : -1);
    return 1;
}

bool no_busy_cursor() {
    return QApplication::overrideCursor() == nullptr;
}

const QString saved_line = report_line(tarnovex::msg_saved, "...OK");
const QString cleared_line = report_line(tarnovex::msg_clients_cleared, ".");

}  // namespace

class Commands : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        tarnovex::timing().clear_ms = 50;
        tarnovex::timing().exit_pause_ms = 10;
        port_at_save.store(-1);
        save_hook_sleep_ms.store(0);
        cursor_at_save.store(-2);
    }
    // Runs after a failed test too, so a server it left listening does not reach the next one. The
    // wait follows the stop because the listener ends on its own time.
    void cleanup() {
        tarnovex::set_save_hook_for_test(nullptr);
        tarnovex::stop_server();
        QVERIFY(tarnovex::wait_for_listener_end(5000));
        tarnovex::reset_timing();
    }

    void close_with_nothing_changed_asks_nothing();
    void cancel_keeps_the_server_and_the_settings();
    void yes_saves_before_the_server_stops();
    void save_time_out_still_closes();
    void save_twice_from_button_and_menu();
    void stop_while_not_running_shows_nothing();
    void clear_without_connections_reports();
    void a_port_change_makes_exit_ask();
    void the_window_shows_a_busy_cursor_while_it_waits();
    void a_taken_port_says_which_and_why();
};

void Commands::close_with_nothing_changed_asks_nothing() {
    WindowFixture w;
    BoxRecorder boxes;
    QVERIFY(start_from_the_button(*w));

    // The checks below follow without any waiting, so they also require the whole close sequence
    // to be finished when command() returns.
    w->command(tarnovex::control::exit_button);

    QVERIFY(!w->isVisible());
    QCOMPARE(boxes.boxes(), QStringList());
    QVERIFY(output_pane(*w).contains(cleared_line));
    QCOMPARE(tarnovex::listening_port(), 0);
    QCOMPARE(tag_count(), 0);  // the lists are released
}

void Commands::cancel_keeps_the_server_and_the_settings() {
    WindowFixture w;
    BoxRecorder boxes;
    QVERIFY(start_from_the_button(*w));
    const int port = tarnovex::listening_port();
    change_a_setting(*w);
    QCOMPARE(tarnovex::changed_since_save(), 1);
    const QString pane_before = output_pane(*w);
    boxes.answer_with(tarnovex::answer_cancel);

    // close() gives false when the window refuses the close event, which is how Cancel shows here.
    QVERIFY(!w->close());

    QVERIFY(w->isVisible());
    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_save_before_exit,
                                                          tarnovex::caption_confirms)}));
    QCOMPARE(tarnovex::listening_port(), port);
    QCOMPARE(set_cookie(), QString("1"));
    QCOMPARE(tag_count(), tarnovex::tag_switch_capacity);
    QCOMPARE(tarnovex::changed_since_save(), 1);
    QCOMPARE(output_pane(*w), pane_before);
    // The change stays in memory only: the file must not have received it.
    QCOMPARE(data_file().contains("SET_COOKIE\r\n1\r\n"), false);
}

void Commands::yes_saves_before_the_server_stops() {
    WindowFixture w;
    BoxRecorder boxes;
    QVERIFY(start_from_the_button(*w));
    const int port = tarnovex::listening_port();
    change_a_setting(*w);
    tarnovex::set_save_hook_for_test(note_port_at_save);
    boxes.answer_with(tarnovex::answer_yes);

    w->command(tarnovex::control::menu_exit);

    QVERIFY(!w->isVisible());
    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_save_before_exit,
                                                          tarnovex::caption_confirms)}));
    // The hook read the port during the save, so an equal value shows the server was still
    // listening then; a stop before the save would have left 0.
    QCOMPARE(port_at_save.load(), port);
    QVERIFY(data_file().contains("SET_COOKIE\r\n1\r\n"));
    const QString pane = output_pane(*w);
    // This check must come before the order check: a missing saved line has index -1, which would
    // count as earlier than the cleared line.
    QVERIFY2(pane.indexOf(saved_line) >= 0, qPrintable(pane));
    QVERIFY2(pane.indexOf(saved_line) < pane.indexOf(cleared_line), qPrintable(pane));
    QCOMPARE(tarnovex::changed_since_save(), 0);
    QCOMPARE(tarnovex::listening_port(), 0);
}

void Commands::save_time_out_still_closes() {
    WindowFixture w;
    BoxRecorder boxes;
    change_a_setting(*w);
    // The window waits 50 ms while the hook holds the save for 400 ms, so the wait gives up long
    // before the file is written.
    tarnovex::timing().save_wait_ms = 50;
    save_hook_sleep_ms.store(400);
    tarnovex::set_save_hook_for_test(note_port_at_save);
    boxes.answer_with(tarnovex::answer_yes);

    QVERIFY(w->close());

    const QString pane = output_pane(*w);
    // The detail of the time-out line is itself a text, the one for a failed save.
    QVERIFY2(
        pane.contains(report_line(tarnovex::msg_timeout,
                                  QString::fromUtf8(tarnovex::text(tarnovex::msg_save_failed)))),
        qPrintable(pane));
    QVERIFY(pane.contains(cleared_line));
    // The release of the lists waited for the save that was still writing, so it wrote
    // the settings as they were and not empty lists.
    QVERIFY(data_file().contains("SET_COOKIE\r\n1\r\n"));
    QCOMPARE(tag_count(), 0);
}

void Commands::save_twice_from_button_and_menu() {
    WindowFixture w;
    change_a_setting(*w);
    QCOMPARE(tarnovex::changed_since_save(), 1);

    QTest::mouseClick(control<QPushButton>(*w, tarnovex::control::save_button), Qt::LeftButton);
    const QByteArray by_button = data_file();
    QCOMPARE(tarnovex::changed_since_save(), 0);
    // Nothing has changed since the first save, yet the second must still run and report, hence
    // the count of two saved lines below.
    w->command(tarnovex::control::menu_save);
    const QByteArray by_menu = data_file();

    QCOMPARE(output_pane(*w).count(saved_line), 2);
    QCOMPARE(tarnovex::changed_since_save(), 0);
    QVERIFY(by_button.contains("SET_COOKIE\r\n1\r\n"));
    QCOMPARE(by_menu, by_button);
}

void Commands::stop_while_not_running_shows_nothing() {
    WindowFixture w;
    BoxRecorder boxes;
    // Compared as a whole afterwards, so a line of any wording would fail the test.
    const QString pane_before = output_pane(*w);

    QTest::mouseClick(control<QPushButton>(*w, tarnovex::control::stop_button), Qt::LeftButton);
    QTest::qWait(100);  // room for a line that must not come

    QCOMPARE(output_pane(*w), pane_before);
    QCOMPARE(boxes.boxes(), QStringList());
}

void Commands::clear_without_connections_reports() {
    WindowFixture w;
    BoxRecorder boxes;

    QTest::mouseClick(control<QPushButton>(*w, tarnovex::control::clear_button), Qt::LeftButton);

    // Equality and not contains(): the cleared line must be the pane's entire text.
    QCOMPARE(output_pane(*w), cleared_line);
    QCOMPARE(boxes.boxes(), QStringList());
    QCOMPARE(tarnovex::changed_since_save(), 0);
}

void Commands::a_port_change_makes_exit_ask() {
    WindowFixture w;
    BoxRecorder boxes;
    w->show_settings_page(7);
    control<QLineEdit>(*w, tarnovex::control::port_edit)->setText("9090");
    QTest::mouseClick(control<QPushButton>(*w, tarnovex::control::port_register_button),
                      Qt::LeftButton);
    // With no server running, the new port is confirmed in a box and the output pane stays empty.
    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_port_changed,
                                                          tarnovex::caption_server_not_started)}));
    QCOMPARE(output_pane(*w), QString());
    QCOMPARE(tarnovex::changed_since_save(), 1);
    // Drops the port box, so the list compared after exit holds just the save question.
    boxes.clear();
    boxes.answer_with(tarnovex::answer_yes);

    QTest::mouseClick(control<QPushButton>(*w, tarnovex::control::exit_button), Qt::LeftButton);

    QVERIFY(!w->isVisible());
    QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_save_before_exit,
                                                          tarnovex::caption_confirms)}));
    QVERIFY(data_file().contains("TARN_PORT\r\n9090\r\n"));
}

void Commands::the_window_shows_a_busy_cursor_while_it_waits() {
    WindowFixture w;
    tarnovex::set_save_hook_for_test(note_cursor_at_save);
    QTest::mouseClick(control<QPushButton>(*w, tarnovex::control::save_button), Qt::LeftButton);
    QCOMPARE(cursor_at_save.load(), static_cast<int>(Qt::WaitCursor));
    QVERIFY(no_busy_cursor());

    // A wait that times out gives the cursor back as well.
    {
        // Declared before the LockHolder, so at the end of the block the settings lock is released
        // first and the timings are restored after it.
        TimingGuard timings;
        tarnovex::timing().setting_wait_ms = 30;
        // The constructor returns once its thread holds the lock, so the change below cannot get
        // it and runs into the 30 ms limit.
        LockHolder busy;
        change_a_setting(*w);
        QVERIFY(output_pane(*w).contains(
            report_line(tarnovex::msg_timeout, QString::fromUtf8(tarnovex::text(1505)))));
        QVERIFY(no_busy_cursor());
    }
    // The TimingGuard restored all the time constants, including the short ones from init(), so
    // these are set again before the close sequence.
    tarnovex::timing().clear_ms = 50;
    tarnovex::timing().exit_pause_ms = 10;

    // The close sequence: the save inside it and the waits after it.
    change_a_setting(*w);
    BoxRecorder boxes;
    boxes.answer_with(tarnovex::answer_yes);
    // The first save left the wait cursor's value here. Without this reset the check after close()
    // would pass even if no second save ran.
    cursor_at_save.store(-2);
    QVERIFY(w->close());
    QCOMPARE(cursor_at_save.load(), static_cast<int>(Qt::WaitCursor));
    QVERIFY(no_busy_cursor());
}

// Another program holds the port: the window's own box keeps its caption and code, and its
// second line, which the output pane shows as well, names the port and the cause.
void Commands::a_taken_port_says_which_and_why() {
    const int occupant = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(occupant >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    QVERIFY(::bind(occupant, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(occupant, 1) == 0 &&
            ::getsockname(occupant, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    const QString taken = QString::number(ntohs(address.sin_port));
    WindowFixture w;
    locked([&taken](tarnovex::Settings& s) {
        return tarnovex::copy_text(s.TARN_PORT, taken.toStdString());
    });
    const QString why = "Port " + taken + " is already in use by another program.";

    auto box = answer_next_box(tarnovex::control::box_ok_button);
    QTest::mouseClick(control<QPushButton>(*w, tarnovex::control::start_button), Qt::LeftButton);
    QTRY_VERIFY(box->answered);
    ::close(occupant);

    QCOMPARE(box->caption, QString("WSAGetLastError"));
    QCOMPARE(box->text, "10038\n" + why);
    QTRY_VERIFY2(output_pane(*w).contains("\n10038:" + why + "\n"), qPrintable(output_pane(*w)));
    QVERIFY(tarnovex::wait_for_listener_end(5000));
    QCOMPARE(tarnovex::listening_port(), 0);
}

// Supplies main() with a QApplication, which the widgets need before they are created.
QTEST_MAIN(Commands)
#include "commands_test.moc"
