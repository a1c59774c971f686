// The listener's handler threads between their clients: a parked thread serves the next
// client, parked threads leave after their wait and beyond their bound, and neither the
// client limit nor Stop, Clear and a restart see them.
#include "engine/handler_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/texts.h"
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

const std::string closed_ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kept_ok =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok";

int parked() {
    return handler_pool_figures().parked;
}
long made() {
    return handler_pool_figures().made;
}

class HandlerPoolTest : public EngineFixture {
  protected:
    HandlerPoolTest() : EngineFixture(10000) {}

    // One request on a connection of its own, which the proxy ends behind the answer; its
    // handler has let go of the client when this returns.
    void serve_one_client(const std::string& path) {
        origin.add_reply(reply_then_close(closed_ok));
        RawClient client(listening_port());
        ASSERT_TRUE(client.send(get(path)));
        EXPECT_EQ(client.read_until_close(), closed_ok);
        EXPECT_TRUE(eventually([] { return live_handlers() == 0; }));
    }

    // Clients in their first exchange that send nothing: their handlers wait for a header.
    void open_silent_clients(std::vector<std::unique_ptr<RawClient>>& clients, int count) {
        const int before = active_clients();
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(listening_port()));
            ASSERT_TRUE(clients.back()->connected());
        }
        ASSERT_TRUE(eventually([&] { return active_clients() == before + count; }));
    }
};

TEST_F(HandlerPoolTest, AThreadWhoseClientHasGoneServesTheNextClient) {
    timing().handler_idle_ms = 60000;
    start();
    serve_one_client("/1");
    ASSERT_TRUE(eventually([] { return parked() >= 1; }));
    const long made_before = made();
    const int parked_before = parked();
    serve_one_client("/2");
    serve_one_client("/3");
    EXPECT_TRUE(eventually([&] { return parked() == parked_before; }));
    EXPECT_EQ(made(), made_before) << "no thread is made while one is parked";
    ASSERT_EQ(origin.requests().size(), 3u);
    EXPECT_EQ(origin.requests()[2].bytes.rfind("GET /3 HTTP/1.1\r\n", 0), 0u);
    const ConnectionCounters now = read_connection_counters();
    EXPECT_EQ(now.total_requests, 3);
    EXPECT_EQ(now.active_clients, 0);
}

TEST_F(HandlerPoolTest, AParkedThreadLeavesWhenItsWaitRunsOut) {
    timing().handler_idle_ms = 100;
    start();
    serve_one_client("/1");
    ASSERT_TRUE(eventually([] { return parked() == 0; }));
    const long made_before = made();
    serve_one_client("/2");
    EXPECT_EQ(made(), made_before + 1) << "with none parked the client gets a new thread";
    EXPECT_EQ(origin.requests().size(), 2u);
}

// Waits that run out while clients come: a thread whose wait ends just as the listener takes
// it must still serve the client it was handed, and no client may be lost between the two.
TEST_F(HandlerPoolTest, EveryClientIsServedWhileParkedThreadsComeAndGo) {
    timing().handler_idle_ms = 1;
    start();
    constexpr int clients = 100;
    for (int i = 0; i < clients; ++i) {
        serve_one_client("/" + std::to_string(i));
    }
    EXPECT_EQ(origin.requests().size(), static_cast<std::size_t>(clients));
    EXPECT_EQ(read_connection_counters().total_requests, clients);
}

// Parked threads hold nothing of a run: a Stop does not wait for them, and after a Clear and
// a new start they serve the clients of the new run.
TEST_F(HandlerPoolTest, ParkedThreadsOutliveStopClearAndRestart) {
    timing().handler_idle_ms = 60000;
    timing().clear_ms = 50;
    start();
    serve_one_client("/1");
    ASSERT_TRUE(eventually([] { return parked() >= 1; }));
    const int parked_before = parked();
    const long made_before = made();

    stop_server();
    ASSERT_TRUE(wait_for_listener_end(5000));
    EXPECT_EQ(live_handlers(), 0);
    abort_all_transfers();
    EXPECT_EQ(parked(), parked_before);

    start();
    serve_one_client("/2");
    EXPECT_EQ(made(), made_before);
    ASSERT_EQ(origin.requests().size(), 2u);
    EXPECT_EQ(origin.requests()[1].bytes.rfind("GET /2 HTTP/1.1\r\n", 0), 0u);
}

// 64 clients in their first exchange, some of them on parked threads, still make the 65th
// the one that is closed with the two lines; a kept-alive client beside them does not count.
// When all 66 have gone, 65 threads are left over, of which the pool keeps its bound.
TEST_F(HandlerPoolTest, TheClientLimitCountsAsBeforeAndTheParkedThreadsStayBounded) {
    timing().handler_idle_ms = 60000;
    origin.add_reply(reply(kept_ok));
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    open_silent_clients(clients, 3);
    clients.clear();
    ASSERT_TRUE(eventually([] { return live_handlers() == 0 && parked() >= 3; }));
    const long made_before = made();
    const int parked_before = parked();

    RawClient kept(listening_port());
    ASSERT_TRUE(kept.send(get("/kept")));
    EXPECT_EQ(kept.read_response(), kept_ok);
    ASSERT_TRUE(eventually([] { return read_connection_counters().active_keep_alive == 1; }));
    open_silent_clients(clients, client_limit);
    EXPECT_EQ(made(), made_before + 1 + client_limit - parked_before);

    RawClient refused(listening_port());
    EXPECT_TRUE(refused.closed_by_peer());
    EXPECT_TRUE(window.wait_for(std::string(text(1617)) + ":."));
    EXPECT_EQ(count_events(window.events(), std::string(text(1616)) + ":."), 1u);
    EXPECT_EQ(active_clients(), client_limit);

    clients.clear();
    kept.close();
    EXPECT_TRUE(
        eventually([] { return live_handlers() == 0 && parked() == parked_handler_limit; }));
    serve_one_client("/after");
    EXPECT_EQ(made(), made_before + 1 + client_limit - parked_before);
}

}  // namespace
}  // namespace tarnovex::testing
