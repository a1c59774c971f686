// The whole engine on loopback: start_server with an ephemeral port, clients admitted by the
// listener and served by connection handlers, a scripted origin behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/bounded_text.h"
#include "common/timing.h"
#include "engine/connection_handler.h"
#include "engine/counters.h"
#include "engine/listener.h"
#include "logging/logs.h"
#include "settings/settings.h"
#include "support/engine_fixture.h"
#include "support/recording_port.h"
#include "support/scripted_origin.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kept_ok =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok";

void set_setting(char* field, std::size_t capacity, const char* value) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    copy_bounded(field, capacity, value);
}

class EngineTest : public EngineFixture {
  protected:
    EngineTest() : EngineFixture(1500) {}
};

TEST_F(EngineTest, ThreeKeptAliveRequestsMoveTheConnectionBetweenTheCounters) {
    origin.add_reply(slow_reply({{300, kept_ok}}, OriginReply::After::keep));
    origin.add_reply(reply(kept_ok));
    origin.add_reply(reply(kept_ok));
    start();
    auto counters_are = [](int clients, int kept, int total) {
        return eventually([=] {
            const ConnectionCounters now = read_connection_counters();
            return now.active_clients == clients && now.active_keep_alive == kept &&
                   now.total_requests == total;
        });
    };
    RawClient client(listening_port());
    ASSERT_TRUE(client.send(get("/1")));
    EXPECT_TRUE(counters_are(1, 0, 1)) << "during the first exchange";
    EXPECT_EQ(client.read_response(), kept_ok);
    EXPECT_TRUE(counters_are(0, 1, 2)) << "waiting for the second request";
    ASSERT_TRUE(client.send(get("/2")));
    EXPECT_EQ(client.read_response(), kept_ok);
    EXPECT_TRUE(counters_are(0, 1, 3)) << "waiting for the third request";
    ASSERT_TRUE(client.send(get("/3")));
    EXPECT_EQ(client.read_response(), kept_ok);
    client.close();
    EXPECT_TRUE(counters_are(0, 0, 4)) << "after the client has gone";
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(origin.requests().size(), 3u);
}

TEST_F(EngineTest, AnUpstreamProxyGetsTheAbsoluteUri) {
    const std::string proxy = "127.0.0.1:" + origin.port_text();
    set_setting(settings().PROXY_SERVER, sizeof settings().PROXY_SERVER, proxy.c_str());
    origin.add_reply(reply_then_close(kept_ok));
    start();
    RawClient client(listening_port());
    const std::string request =
        "GET http://www.example.invalid/index.html HTTP/1.1\r\nHost: www.example.invalid\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(origin.wait_for_requests(1));
    EXPECT_EQ(origin.requests()[0].bytes, request);
}

TEST_F(EngineTest, ARequestForTheListeningPortIsRefused) {
    start();
    const std::string own = std::to_string(listening_port());
    RawClient client(listening_port());
    ASSERT_TRUE(client.send("GET http://localhost:" + own + "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.read_until_close(),
              "HTTP/1.0 500 InternalServerError\r\n\r\n<html><head><title>Proxy Error</title>"
              "</head>\r\n<body>It cannot access &quot;127.0.0.1&quot;:" +
                  own + ".</body></html>\r\n");
    EXPECT_TRUE(window.wait_for("control 1008 = It cannot access \"127.0.0.1\":" + own + "."));
}

}  // namespace
}  // namespace tarnovex::testing
