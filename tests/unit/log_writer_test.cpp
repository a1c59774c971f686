// The log writer thread: counters and byte figures in their controls, flushes every cycle,
// and its end once the server is stopped.
#include "engine/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/timing.h"
#include "common/window_port.h"
#include "engine/counters.h"
#include "engine/server_state.h"
#include "logging/logs.h"
#include "settings/settings.h"
#include "support/recording_port.h"
#include "support/temp_dir.h"

namespace tarnovex {
namespace {

using namespace std::chrono_literals;

// Runs the writer on its own thread; the destructor stops the server and joins it.
class RunningWriter {
  public:
    RunningWriter() {
        set_server_state(Running);
        finished_ = std::async(std::launch::async, log_writer_thread);
    }
    ~RunningWriter() {
        set_server_state(Stopped);
        finished_.wait();
    }
    // True when the thread has ended within `limit`.
    bool ended_within(std::chrono::milliseconds limit) {
        return finished_.wait_for(limit) == std::future_status::ready;
    }

  private:
    std::future<void> finished_;
};

class LogWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        reset_logs_for_test();
        reset_counters_for_test();
    }
    void TearDown() override {
        set_server_state(NotStarted);
        reset_timing();
        reset_counters_for_test();
        reset_logs_for_test();
    }
    // Waits until control `id` has been written `times` more times than now.
    bool wait_writes(int id, int times) {
        const std::string prefix = "control " + std::to_string(id) + " = ";
        auto count = [&](const std::vector<std::string>& events) {
            int n = 0;
            for (const auto& e : events) {
                n += e.rfind(prefix, 0) == 0;
            }
            return n;
        };
        const int target = count(port.events()) + times;
        return port.wait_until([&](const auto& events) { return count(events) >= target; });
    }
    testing::TempDir dir;
    testing::RecordingPort port;
};

TEST_F(LogWriterTest, WithNoTrafficBothSpeedsShowZeroAndCountersReachTheirControls) {
    timing().writer_cycle_ms = 5;
    // A counter past seven digits is shown whole.
    set_connection_counters_for_test({.active_clients = 3,
                                      .active_keep_alive = 2,
                                      .total_requests = 123456789,
                                      .blocked_total = -1});
    RunningWriter writer;
    ASSERT_TRUE(wait_writes(control::speed_out_value, 3));
    EXPECT_EQ(port.control_text(control::clients_value), "3");
    EXPECT_EQ(port.control_text(control::total_value), "123456789");
    EXPECT_EQ(port.control_text(control::blocked_value), "-1");
    EXPECT_EQ(port.control_text(control::keep_alive_value), "2");
    EXPECT_EQ(port.control_text(control::speed_in_value), "0 BYTE");
    EXPECT_EQ(port.control_text(control::speed_out_value), "0 BYTE");
    EXPECT_EQ(port.control_text(control::total_in_value), "0 BYTE");
    EXPECT_EQ(port.control_text(control::total_out_value), "0 BYTE");

    // At start the totals are set first, then each cycle writes the counters in order.
    auto events = port.events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0], "control 1193 = 0 BYTE");
    EXPECT_EQ(events[1], "control 1191 = 0 BYTE");
    EXPECT_EQ(events[2], "control 1086 = 3");
    EXPECT_EQ(events[3], "control 1093 = 123456789");
    EXPECT_EQ(events[4], "control 1204 = -1");
    EXPECT_EQ(events[5], "control 1202 = 2");
}

TEST_F(LogWriterTest, TrafficShowsItsTotalAndACycleSpeedThenZeroAgain) {
    // The real cycle: a cycle whose work takes under 84 ms counts 4 or 3 cycles a second.
    RunningWriter writer;
    ASSERT_TRUE(wait_writes(control::speed_in_value, 1));
    add_bytes_in(1000);
    add_bytes_out(500);
    ASSERT_TRUE(port.wait_for("control 1191 = 1000 BYTE"));
    ASSERT_TRUE(port.wait_for("control 1193 = 500 BYTE"));
    // Delta times whole cycles per second: 4 or 3 on an idle machine, fewer on a busy one.
    auto speed_of = [&](int id, const std::string& total) {
        const std::string prefix = "control " + std::to_string(id) + " = ";
        for (const auto& e : port.events()) {
            if (e.rfind(prefix, 0) == 0 && e != prefix + "0 BYTE") {
                return e.substr(prefix.size());
            }
        }
        return total;
    };
    const std::string in = speed_of(control::speed_in_value, "none");
    const std::string out = speed_of(control::speed_out_value, "none");
    EXPECT_TRUE(in == "4000 BYTE" || in == "3000 BYTE" || in == "2000 BYTE" || in == "1000 BYTE")
        << in;
    EXPECT_TRUE(out == "2000 BYTE" || out == "1500 BYTE" || out == "1000 BYTE" || out == "500 BYTE")
        << out;

    // The next quiet cycle shows no speed; the totals keep their figures.
    ASSERT_TRUE(wait_writes(control::speed_in_value, 2));
    EXPECT_EQ(port.control_text(control::speed_in_value), "0 BYTE");
    EXPECT_EQ(port.control_text(control::speed_out_value), "0 BYTE");
    EXPECT_EQ(port.control_text(control::total_in_value), "1000 BYTE");
    EXPECT_EQ(port.control_text(control::total_out_value), "500 BYTE");
}

TEST_F(LogWriterTest, FlushesTheLogsEveryCycle) {
    timing().writer_cycle_ms = 5;
    RunningWriter writer;
    log_client_verdict("127.0.0.1", ":allowed");
    log_request_header("GET / HTTP/1.1\r\n", "\r\n");
    EXPECT_TRUE(port.wait_for("pane 1004 cut 0 + 127.0.0.1:allowed\r\n"));
    EXPECT_TRUE(port.wait_for("pane 1005 cut 0 + GET / HTTP/1.1\r\n\r\n"));
}

TEST_F(LogWriterTest, EndsWithinOneCycleAfterTheStop) {
    timing().writer_cycle_ms = 50;
    RunningWriter writer;
    ASSERT_TRUE(wait_writes(control::speed_in_value, 1));
    set_server_state(Stopped);
    EXPECT_TRUE(writer.ended_within(2000ms));
    // Once it has ended nothing more reaches the window.
    port.clear();
    std::this_thread::sleep_for(120ms);
    EXPECT_TRUE(port.events().empty());
}

TEST_F(LogWriterTest, ANewerWriterRetiresTheOlderOne) {
    // A Stop and Start inside one cycle: the old writer still sees Running.
    timing().writer_cycle_ms = 5;
    RunningWriter first;
    ASSERT_TRUE(wait_writes(control::speed_in_value, 1));
    RunningWriter second;
    EXPECT_TRUE(first.ended_within(2000ms));
    EXPECT_FALSE(second.ended_within(50ms));
}

}  // namespace
}  // namespace tarnovex
