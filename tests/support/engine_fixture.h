#pragma once
// The fixture of the tests that run the whole engine on loopback: start_server on an
// ephemeral port, clients admitted by the listener and served by its handler threads, a
// recording window and a scripted origin behind them. Settings, counters, logs and timings
// start from their program values, with the transfer slice shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/timing.h"
#include "engine/connection_handler.h"
#include "engine/counters.h"
#include "engine/listener.h"
#include "engine/log_writer.h"
#include "logging/logs.h"
#include "settings/settings.h"
#include "support/recording_port.h"
#include "support/scripted_origin.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {

// Polls a condition that neither the recording port nor the origin can watch themselves.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::size_t count_events(const std::vector<std::string>& events,
                                const std::string& fragment) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(),
                      [&](const std::string& e) { return e.find(fragment) != std::string::npos; }));
}

class EngineFixture : public ::testing::Test {
  protected:
    // header_wait_ms bounds both the wait for a first header and for a next request.
    explicit EngineFixture(int header_wait_ms) {
        reset_settings();
        reset_counters_for_test();
        reset_logs_for_test();
        {
            std::lock_guard<std::recursive_mutex> hold(settings_lock());
            copy_text(settings().TARN_PORT, "0");
        }
        timing().wait_slice_ms = 50;
        timing().header_wait_ms = header_wait_ms;
        timing().keep_alive_wait_ms = header_wait_ms;
    }

    ~EngineFixture() override {
        stop_server();
        EXPECT_TRUE(wait_for_listener_end(5000));
        // Handlers are detached: wait until the last one has let go of its client.
        EXPECT_TRUE(eventually([] { return live_handlers() == 0; }));
        // The log writer is detached too, and writes to this fixture's window until its last
        // cycle: the window must outlive it.
        EXPECT_TRUE(eventually([] { return live_log_writers() == 0; }));
        const ConnectionCounters now = read_connection_counters();
        EXPECT_EQ(now.active_clients, 0);
        EXPECT_EQ(now.active_keep_alive, 0);
        reset_timing();
        reset_settings();
    }

    // Starts the server and waits until it accepts: the pane limits come after listen(), and
    // counting them tells a restart's from the run before.
    void start() {
        const std::size_t before = count_events(window.events(), "limit 1004 = 32768");
        ASSERT_EQ(start_server(), 1);
        ASSERT_TRUE(window.wait_until([&](const std::vector<std::string>& events) {
            return count_events(events, "limit 1004 = 32768") > before;
        }));
        ASSERT_GT(listening_port(), 0);
    }

    std::string get(const std::string& path) const {
        return "GET http://127.0.0.1:" + origin.port_text() + path +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + origin.port_text() + "\r\n\r\n";
    }

    TempDir directory;
    RecordingPort window;
    ScriptedOrigin origin;
};

}  // namespace tarnovex::testing
