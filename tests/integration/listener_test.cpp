// The listener on real loopback sockets: starts, stops, refusals and the Stop and Clear
// commands, as the window would see them.
#include "engine/listener.h"
#include "engine/log_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/worker.h"
#include "engine/counters.h"
#include "engine/server_commands.h"
#include "engine/server_state.h"
#include "logging/logs.h"
#include "net/abort_flag.h"
#include "settings/settings.h"
#include "support/recording_port.h"
#include "support/temp_dir.h"

namespace tarnovex {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPort;
using testing::TempDir;

// A blocking client socket connected to 127.0.0.1:port, optionally from a chosen loopback
// source address; -1 when the connection is refused.
int connect_client(int port, const char* source = nullptr) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) {
        return -1;
    }
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(client);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

// True when the proxy closes the connection within the time.
bool closed_by_proxy(int client, int timeout_ms = 3000) {
    pollfd wait{client, POLLIN, 0};
    if (::poll(&wait, 1, timeout_ms) <= 0) {
        return false;
    }
    char byte;
    return ::recv(client, &byte, 1, 0) <= 0;
}

// What the proxy sends until it closes, or until the time runs out.
std::string read_until_closed(int client, int timeout_ms = 3000) {
    std::string received;
    for (;;) {
        pollfd wait{client, POLLIN, 0};
        if (::poll(&wait, 1, timeout_ms) <= 0) {
            return received;
        }
        char block[1024];
        const ssize_t got = ::recv(client, block, sizeof block, 0);
        if (got <= 0) {
            return received;
        }
        received.append(block, static_cast<std::size_t>(got));
    }
}

// Polls a condition that the recording port cannot watch itself (its own predicate runs under
// its lock, so it must not call back into the port).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string output_line(int number, const char* detail) {
    return std::string(text(number)) + ":" + detail;
}

std::size_t count_events(const std::vector<std::string>& events, const std::string& fragment) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(),
                      [&](const std::string& e) { return e.find(fragment) != std::string::npos; }));
}

// Index of the first event holding the fragment, or events.size().
std::size_t first_event(const std::vector<std::string>& events, const std::string& fragment) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].find(fragment) != std::string::npos) {
            return i;
        }
    }
    return events.size();
}

// Takes every free descriptor of this process, under a lowered limit so that there are few
// to take; gives them back, and the limit, when it ends.
class DescriptorExhaustion {
  public:
    DescriptorExhaustion() {
        const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (base < 0 || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            return;
        }
        held_.push_back(base);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
            return;
        }
        lowered_ = true;
        for (int taken = 0; taken < 4096; ++taken) {
            const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                exhausted_ = errno == EMFILE;
                return;
            }
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    bool exhausted() const { return exhausted_; }
    void release() {
        for (int fd : held_) {
            ::close(fd);
        }
        held_.clear();
        if (lowered_) {
            ::setrlimit(RLIMIT_NOFILE, &saved_);
            lowered_ = false;
        }
    }

  private:
    rlimit saved_{};
    bool lowered_ = false;
    bool exhausted_ = false;
    std::vector<int> held_;
};

// Connects an unconnected client socket to 127.0.0.1:port; the handshake ends in the
// listener's queue, so it needs no descriptor of the listener's process.
bool connect_made_socket(int client, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

void set_setting(char* field, std::size_t capacity, const char* value) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    copy_bounded(field, capacity, value);
}

class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        set_setting(settings().LOCAL_OR_PASSIVE, sizeof settings().LOCAL_OR_PASSIVE, "local");
        set_setting(settings().TARN_PORT, sizeof settings().TARN_PORT, "0");
        reset_counters_for_test();
        reset_message_output();
        reset_logs_for_test();
        // Admitted clients here send nothing; their handlers must not linger.
        timing().header_wait_ms = 300;
        timing().wait_slice_ms = 100;
    }

    void TearDown() override {
        stop_server();
        EXPECT_TRUE(wait_for_listener_end(5000));
        for (int client : clients_) {
            ::close(client);
        }
        // The handlers read the timings and the settings until they end.
        EXPECT_TRUE(handlers_ended()) << "a connection handler is still running";
        // The log writer writes to this test's window until its last cycle.
        EXPECT_TRUE(eventually([] { return live_log_writers() == 0; }, 5000ms))
            << "a log writer is still running";
        reset_timing();
        reset_counters_for_test();
    }

    // Sets the counters as a case needs them; its handlers bring them back to these values.
    void set_counters(const ConnectionCounters& values) {
        set_connection_counters_for_test(values);
        counters_at_rest_ = values;
        admitted_before_rest_ = admitted_clients();
    }

    // Clients the listener handed to a handler; it logs each one before it starts the handler.
    std::int32_t admitted_clients() {
        const std::string pane = ip_log_pane();
        const std::string verdict = ":allowed\r\n";
        std::int32_t count = 0;
        for (std::size_t at = pane.find(verdict); at != std::string::npos;
             at = pane.find(verdict, at + verdict.size())) {
            ++count;
        }
        return count;
    }

    // The listener's handlers are detached, so the counters are the only sign of their end.
    // A client that sends nothing makes one exchange: its handler counts ++c before its first
    // wait and --c after its last, so once the total has grown by one for each admitted client
    // and the active counts are back, no handler reads anything any more. The total is what
    // tells a handler that has not yet counted itself in from one that has ended.
    bool handlers_ended() {
        return eventually(
            [&] {
                const std::int32_t admitted = admitted_clients() - admitted_before_rest_;
                const ConnectionCounters now = read_connection_counters();
                return now.total_requests == counters_at_rest_.total_requests + admitted &&
                       now.active_clients == counters_at_rest_.active_clients &&
                       now.active_keep_alive == counters_at_rest_.active_keep_alive;
            },
            10000ms);
    }

    // Starts the server and waits until its listener is accepting (the pane limits are
    // set after listen()).
    void start_and_wait_listening() {
        const std::size_t before = count_events(port_.events(), "limit 1004 = 32768");
        ASSERT_EQ(start_server(), 1);
        ASSERT_TRUE(port_.wait_until([&](const std::vector<std::string>& events) {
            return count_events(events, "limit 1004 = 32768") > before;
        }));
        ASSERT_EQ(server_state(), Running);
        ASSERT_GT(listening_port(), 0);
    }

    void stop_and_wait_ended() {
        ASSERT_EQ(run_stop_command(), WorkerResult::ended);
        ASSERT_TRUE(wait_for_listener_end(5000));
    }

    int keep(int client) {
        if (client >= 0) {
            clients_.push_back(client);
        }
        return client;
    }

    std::string ip_log_pane() {
        flush_ip_log();
        return port_.pane_text(1004);
    }

    TempDir dir_;
    RecordingPort port_;
    std::vector<int> clients_;
    ConnectionCounters counters_at_rest_{0, 0, 0, 0};
    std::int32_t admitted_before_rest_ = 0;
};

TEST_F(ListenerTest, StartShowsPortKindStateAndPaneLimits) {
    start_and_wait_listening();
    const std::vector<std::string> events = port_.events();
    EXPECT_EQ(count_events(events, output_line(1413, "0")), 1u);
    EXPECT_EQ(port_.control_text(1133), "Local");
    EXPECT_EQ(port_.control_text(1131), "Starting");
    for (const char* limit : {"limit 1174 = 131072", "limit 1005 = 65536", "limit 1006 = 65536",
                              "limit 1007 = 163840", "limit 1004 = 32768"}) {
        EXPECT_EQ(count_events(events, limit), 1u) << limit;
    }

    keep(connect_client(listening_port()));
    ASSERT_TRUE(eventually(
        [&] { return ip_log_pane().find("127.0.0.1:allowed\r\n") != std::string::npos; }));
    std::ifstream file("ip_log");
    std::stringstream written;
    written << file.rdbuf();
    EXPECT_NE(written.str().find("127.0.0.1:allowed"), std::string::npos);
}

TEST_F(ListenerTest, SecondStartWhileRunningOnlyShowsTheBox) {
    start_and_wait_listening();
    const int bound = listening_port();
    EXPECT_EQ(start_server(), 1);
    EXPECT_EQ(port_.boxes(),
              std::vector<std::string>{std::string(text(1612)) + " | " + text(1613)});
    EXPECT_EQ(listening_port(), bound);
    EXPECT_EQ(server_state(), Running);
    EXPECT_EQ(count_events(port_.events(), text(1413)), 1u);
    EXPECT_GE(keep(connect_client(bound)), 0);
}

TEST_F(ListenerTest, StopEndsTheListenerAndAStartBindsAgain) {
    start_and_wait_listening();
    const int first_port = listening_port();
    stop_and_wait_ended();
    EXPECT_EQ(server_state(), Stopped);
    EXPECT_EQ(port_.control_text(1131), "Stopping");
    EXPECT_EQ(count_events(port_.events(), output_line(1618, ".")), 1u);
    EXPECT_EQ(listening_port(), 0);
    EXPECT_LT(connect_client(first_port), 0) << "the listening socket was left open";

    start_and_wait_listening();
    EXPECT_EQ(count_events(port_.events(), text(1413)), 2u);
    EXPECT_GE(keep(connect_client(listening_port())), 0);
}

TEST_F(ListenerTest, StartRightAfterStopNeverLeavesTwoListeners) {
    // Each start follows the Stop at once, while the old listener may still be ending; the
    // old one must not close the new run's socket.
    constexpr int runs = 20;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        start_and_wait_listening();
        const int client = connect_client(listening_port());
        ASSERT_GE(client, 0);
        keep(client);
        stop_server();
    }
    ASSERT_TRUE(wait_for_listener_end(5000));
    EXPECT_EQ(count_events(port_.events(), output_line(1618, ".")), static_cast<std::size_t>(runs));
    EXPECT_EQ(server_state(), Stopped);
}

// A port that another program listens on: the box keeps the caption and code that users look
// up, and its second line, also written to the output pane, names the port and the cause.
TEST_F(ListenerTest, APortInUseShows10038AndWhyThenStopsAndStartWorksAgain) {
    const int occupant = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(occupant, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(occupant, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(occupant, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = std::to_string(ntohs(address.sin_port));
    set_setting(settings().TARN_PORT, sizeof settings().TARN_PORT, taken.c_str());

    EXPECT_EQ(start_server(), 1);
    ASSERT_TRUE(port_.wait_for(output_line(1618, ".")));
    ASSERT_TRUE(wait_for_listener_end(5000));
    ::close(occupant);

    const std::string why = "Port " + taken + " is already in use by another program.";
    EXPECT_EQ(port_.boxes(), std::vector<std::string>{"WSAGetLastError | 10038\r\n" + why});
    EXPECT_NE(port_.pane_text(control::output_pane).find("\n10038:" + why + "\r\n"),
              std::string::npos)
        << port_.pane_text(control::output_pane);
    const std::vector<std::string> events = port_.events();
    EXPECT_LT(first_event(events, "10038"), first_event(events, "control 1131 = Stopping"));
    EXPECT_LT(first_event(events, "10038:" + why), first_event(events, "control 1131 = Stopping"));
    EXPECT_LT(first_event(events, "control 1131 = Stopping"),
              first_event(events, output_line(1618, ".")));
    EXPECT_EQ(server_state(), Stopped);

    set_setting(settings().TARN_PORT, sizeof settings().TARN_PORT, "0");
    start_and_wait_listening();
    EXPECT_GE(keep(connect_client(listening_port())), 0);
}

// The bind passes, and another socket that shares the address begins to listen before the
// listener does: the listen fails, and the box says why as it does for a failed bind.
TEST_F(ListenerTest, AListenThatFailsShowsItsErrorThenStops) {
    const socket_t bound = open_listener("local", "0");
    ASSERT_NE(bound, invalid_socket);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int rival = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rival, 0);
    const int on = 1;
    ::setsockopt(rival, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(rival, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(rival, 1), 0);

    ListenerStart start{};
    start.socket = bound;
    copy_text(start.bind_mode, "local");
    copy_text(start.port, std::to_string(ntohs(address.sin_port)));
    start.accept_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(start.accept_event, 0);
    set_server_state(Running);
    // The listener runs on this thread; it closes its socket and event when it ends.
    listener_loop(start);
    ::close(rival);

    const std::string why =
        "Port " + std::to_string(ntohs(address.sin_port)) + " is already in use by another program.";
    EXPECT_EQ(port_.boxes(), std::vector<std::string>{"WSAGetLastError | 10048\r\n" + why});
    EXPECT_TRUE(port_.saw("10048:" + why + "\r\n"));
    const std::vector<std::string> events = port_.events();
    EXPECT_LT(first_event(events, "10048"), first_event(events, "control 1131 = Stopping"));
    EXPECT_LT(first_event(events, "control 1131 = Stopping"),
              first_event(events, output_line(1618, ".")));
    EXPECT_EQ(server_state(), Stopped);
    start_and_wait_listening();
    EXPECT_GE(keep(connect_client(listening_port())), 0);
}

TEST_F(ListenerTest, The65thClientInItsFirstExchangeIsClosed) {
    start_and_wait_listening();
    set_counters({64, 0, 0, 0});
    const int refused = keep(connect_client(listening_port()));
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closed_by_proxy(refused));
    ASSERT_TRUE(port_.wait_for(output_line(1617, ".")));
    const std::vector<std::string> events = port_.events();
    EXPECT_LT(first_event(events, output_line(1616, ".")),
              first_event(events, output_line(1617, ".")));
    EXPECT_EQ(ip_log_pane().find(":allowed"), std::string::npos);

    // Kept-alive connections do not count towards the limit.
    set_counters({63, 20, 0, 0});
    keep(connect_client(listening_port()));
    EXPECT_TRUE(
        eventually([&] { return ip_log_pane().find("127.0.0.1:allowed") != std::string::npos; }));
    EXPECT_EQ(count_events(port_.events(), output_line(1616, ".")), 1u);
}

TEST_F(ListenerTest, PassiveModeBlocksClientsOutsideTheRangeReadAtStart) {
    set_setting(settings().LOCAL_OR_PASSIVE, sizeof settings().LOCAL_OR_PASSIVE, "passive");
    set_setting(settings().ALLOW_USER, sizeof settings().ALLOW_USER, "192.168.0.1to192.168.0.254");
    start_and_wait_listening();
    EXPECT_EQ(port_.control_text(1133), "Public");

    const int outsider = keep(connect_client(listening_port(), "127.0.0.5"));
    ASSERT_GE(outsider, 0);
    EXPECT_TRUE(closed_by_proxy(outsider));
    ASSERT_TRUE(eventually([] { return read_connection_counters().blocked_total == 1; }));
    EXPECT_TRUE(eventually([&] {
        return ip_log_pane().find("127.0.0.5:block and shutout\r\n") != std::string::npos;
    }));

    // The range is the one read at the start, even after the setting changes.
    set_setting(settings().ALLOW_USER, sizeof settings().ALLOW_USER, "127.0.0.2to127.0.0.9");
    const int again = keep(connect_client(listening_port(), "127.0.0.5"));
    EXPECT_TRUE(closed_by_proxy(again));
    EXPECT_TRUE(eventually([] { return read_connection_counters().blocked_total == 2; }));

    // The loopback address itself always passes.
    keep(connect_client(listening_port()));
    EXPECT_TRUE(
        eventually([&] { return ip_log_pane().find("127.0.0.1:allowed") != std::string::npos; }));
    EXPECT_EQ(read_connection_counters().blocked_total, 2);
}

TEST_F(ListenerTest, ABindModeThatCannotBeReadInTimeFailsTheStartQuietly) {
    timing().bind_mode_wait_ms = 100;
    {
        std::lock_guard<std::recursive_mutex> busy(settings_lock());
        EXPECT_EQ(start_server(), -1);
    }
    EXPECT_EQ(server_state(), Stopped);
    EXPECT_TRUE(port_.boxes().empty());
    EXPECT_EQ(output_pane_length(), 0u);
    reset_timing();
    timing().header_wait_ms = 300;
    start_and_wait_listening();
}

TEST_F(ListenerTest, ClearHoldsTheAbortFlagAndTheListenerKeepsAccepting) {
    start_and_wait_listening();
    char seen_during = '?';
    std::thread watcher([&] {
        std::this_thread::sleep_for(300ms);
        seen_during = abort_flag();
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run_clear_command(), WorkerResult::ended);
    const auto held = std::chrono::steady_clock::now() - began;
    watcher.join();
    EXPECT_EQ(seen_during, '1');
    EXPECT_EQ(abort_flag(), '0');
    EXPECT_GE(held, 2100ms);
    EXPECT_EQ(count_events(port_.events(), output_line(1621, ".")), 1u);
    EXPECT_EQ(server_state(), Running);
    EXPECT_GE(keep(connect_client(listening_port())), 0);
}

TEST_F(ListenerTest, OutOfDescriptorsTheListenerWaitsAndServesOnceSomeAreFree) {
    timing().accept_backoff_ms = 20;
    start_and_wait_listening();
    // Made before the table is full: the client's own socket is a descriptor too.
    const int client = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client, 0);
    {
        DescriptorExhaustion full;
        ASSERT_TRUE(full.exhausted());
        ASSERT_TRUE(connect_made_socket(client, listening_port()));
        // Many back-offs pass: each accept fails with EMFILE.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(server_state(), Running);
        EXPECT_FALSE(wait_for_listener_end(0));
        full.release();
    }
    EXPECT_TRUE(
        eventually([&] { return ip_log_pane().find("127.0.0.1:allowed") != std::string::npos; }));
    EXPECT_TRUE(port_.boxes().empty()) << "one box per failed accept buries the window";
    EXPECT_EQ(count_events(port_.events(), text(1618)), 0u);
    // Served: the handler answers the silent client with its time-out page.
    EXPECT_NE(read_until_closed(client).find("Timeout"), std::string::npos);
    EXPECT_GE(keep(connect_client(listening_port())), 0);
    EXPECT_EQ(server_state(), Running);
}

TEST_F(ListenerTest, AStopDuringTheBackOffEndsTheListenerAtOnce) {
    // Far longer than the listener may take to end: only the Stop event can cut it short.
    timing().accept_backoff_ms = 20000;
    start_and_wait_listening();
    const int client = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client, 0);
    DescriptorExhaustion full;
    ASSERT_TRUE(full.exhausted());
    ASSERT_TRUE(connect_made_socket(client, listening_port()));
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(wait_for_listener_end(0));
    const auto stopped = std::chrono::steady_clock::now();
    stop_server();
    EXPECT_TRUE(wait_for_listener_end(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2000ms);
    full.release();
    EXPECT_EQ(server_state(), Stopped);
    EXPECT_TRUE(port_.boxes().empty());
    EXPECT_EQ(count_events(port_.events(), output_line(1618, ".")), 1u);
}

TEST_F(ListenerTest, ExitAfterStopClosesTheSocketAndReleasesTheLists) {
    start_and_wait_listening();
    const int bound = listening_port();
    {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        ASSERT_EQ(append_entry(settings().USER_AGENT_LIST, new_entry<UserAgentEntry>()), 1);
    }
    stop_server();
    close_listener_at_exit();
    EXPECT_TRUE(wait_for_listener_end(0));
    EXPECT_EQ(listening_port(), 0);
    EXPECT_LT(connect_client(bound), 0);
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    EXPECT_EQ(settings().USER_AGENT_LIST.count(), 0);
}

TEST(ServerCommands, TimeOutsReportTheirOwnLines) {
    TempDir dir;
    RecordingPort port;
    reset_message_output();

    // A Stop while nothing runs ends at once and shows nothing.
    EXPECT_EQ(run_stop_command(), WorkerResult::ended);
    EXPECT_EQ(output_pane_length(), 0u);

    timing().stop_wait_ms = 50;
    {
        std::lock_guard<std::recursive_mutex> busy(state_lock());
        std::thread([] { EXPECT_EQ(run_stop_command(), WorkerResult::timed_out); }).join();
    }
    EXPECT_TRUE(port.wait_for(output_line(1619, ".")));
    EXPECT_FALSE(port.saw(text(1421)));  // not the "TIMEOUT..." form of the settings edits

    timing().clear_ms = 300;
    timing().clear_wait_ms = 50;
    EXPECT_EQ(run_clear_command(), WorkerResult::timed_out);
    EXPECT_TRUE(port.saw(output_line(1620, ".")));
    EXPECT_FALSE(port.saw(output_line(1621, ".")));
    EXPECT_EQ(abort_flag(), '1');
    EXPECT_TRUE(eventually([] { return abort_flag() == '0'; }));
    reset_timing();
}

TEST(ServerCommands, AWorkerThatCannotStartShowsTheThreadErrorBox) {
    struct Case {
        const char* name;
        WorkerResult (*command)();
    };
    const Case cases[] = {{"stop", run_stop_command}, {"clear", run_clear_command}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPort port;
        reset_message_output();
        fail_next_worker_start_for_test();
        EXPECT_EQ(c.command(), WorkerResult::not_started);
        EXPECT_EQ(port.boxes(), std::vector<std::string>{"thread error.. | error"});
        EXPECT_EQ(output_pane_length(), 0u);
        EXPECT_EQ(abort_flag(), '0');
    }
}

TEST(ServerCommands, AStartFailureNamesThePortAndTheCause) {
    struct Case {
        int error;
        const char* port;
        const char* line;
    };
    const Case cases[] = {
        {EADDRINUSE, "8080", "Port 8080 is already in use by another program."},
        {EACCES, "80", "Port 80 needs more rights."},
        {EADDRNOTAVAIL, "8080", "Port 8080 cannot be used: Cannot assign requested address."},
        {EINVAL, "65535", "Port 65535 cannot be used: Invalid argument."},
        // An errno the system has no words for still gets a line.
        {4099, "8080", "Port 8080 cannot be used: Unknown error 4099."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        char line[256];
        format_start_failure_cause(line, sizeof line, c.port, c.error);
        EXPECT_STREQ(line, c.line);
    }
    // Cut to its buffer, never past it.
    char short_line[12];
    format_start_failure_cause(short_line, sizeof short_line, "8080", EADDRINUSE);
    EXPECT_STREQ(short_line, "Port 8080 i");
}

}  // namespace
}  // namespace tarnovex
