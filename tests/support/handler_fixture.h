#pragma once
// The fixture of the connection handler's integration tests: a fresh working directory, a
// recording window, the scripted origin, and the handler host that hands every client to the
// pool of handler threads; settings, counters, logs and timings start from their program
// values, with the waits shortened so that time-outs take a fraction of a second.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>

#include "common/bounded_text.h"
#include "common/timing.h"
#include "engine/counters.h"
#include "engine/error_page.h"
#include "logging/logs.h"
#include "settings/settings.h"
#include "support/handler_host.h"
#include "support/live_settings.h"
#include "support/recording_port.h"
#include "support/scripted_origin.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {

class HandlerTest : public ::testing::Test {
  protected:
    HandlerTest() {
        reset_settings();
        reset_counters_for_test();
        reset_logs_for_test();
        TimingTable& t = timing();
        t.wait_slice_ms = 50;  // a transfer gives up after 10 silent slices: 500 ms
        t.header_wait_ms = 1500;
        t.keep_alive_wait_ms = 1500;
        t.connect_ms = 1000;
        // A client that stays open after its error page is not waited for long.
        t.page_linger_ms = 100;
    }
    ~HandlerTest() override {
        // The handlers read the timings and settings until they end, so they end first.
        host.stop();
        reset_timing();
        reset_settings();
    }

    // Whether the proxy closes a connection right behind a response or keeps it is told
    // apart by a wait of closing_wait for the close, while the proxy's own waits for a next
    // request or header (set by use_long_waits before the first connection) last far longer:
    // so neither a slow machine nor a connection kept until such a wait runs out can pass for
    // the other.
    static constexpr std::chrono::milliseconds closing_wait{3000};
    static constexpr int long_wait_ms = 10000;
    static void use_long_waits() {
        timing().keep_alive_wait_ms = long_wait_ms;
        timing().header_wait_ms = long_wait_ms;
    }

    // "http://127.0.0.1:<origin port><path>"
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + origin.port_text() + path;
    }

    // A GET for `path` on the origin, with the given header lines (each ending in CR LF).
    std::string get(const std::string& path = "/", const std::string& fields = "",
                    const std::string& version = "HTTP/1.1") const {
        return "GET " + url(path) + " " + version + "\r\nHost: 127.0.0.1:" + origin.port_text() +
               "\r\n" + fields + "\r\n";
    }

    // Waits for every connection the host has taken to end, so counters and logs are final.
    void wait_handlers_ended() {
        ASSERT_TRUE(host.wait_ended(host.started())) << "a connection handler is still running";
    }

    // The access log as the window shows it, after the pending records are flushed.
    std::string access_pane() {
        flush_access_log();
        return window.pane_text(1007);
    }
    std::string send_pane() {
        flush_send_log();
        return window.pane_text(1005);
    }

    TempDir directory;
    RecordingPort window;
    ScriptedOrigin origin;
    HandlerHost host;
};

// The error page as the client receives it: the proxy's own, whose texts and escaping
// unit_error_page_test pins.
inline std::string error_page(const std::string& message) {
    char page[error_page_capacity];
    const int length = compose_error_page(message.c_str(), page);
    return std::string(page, static_cast<std::size_t>(length));
}

// The header block of a recorded request or response (up to its blank line).
inline std::string header_part(const std::string& message) {
    const std::size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? message : message.substr(0, end + 4);
}
inline std::string body_part(const std::string& message) {
    const std::size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

}  // namespace tarnovex::testing
