/*
 * Drives the connection, request, blocked and byte counters through short text commands and reads
 * them back as snapshots. "++c" and "++k" raise the matching active count and also the request
 * total, while "--c" and "--k" lower just the active count. The counters are shared by the whole
 * process, so the fixture clears them around every test, and the last test has several threads
 * update them at once.
 */
#include "engine/counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace tarnovex {
namespace {

class CountersTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_counters_for_test(); }
    void TearDown() override { reset_counters_for_test(); }
};

TEST_F(CountersTest, ThreeKeptAliveRequestsMoveBetweenTheCounters) {
    // First exchange, then two kept-alive ones, as a handler reports them.
    EXPECT_EQ(count_connection_event("++c"), 1);
    ConnectionCounters during_first = read_connection_counters();
    EXPECT_EQ(during_first.active_clients, 1);
    EXPECT_EQ(during_first.active_keep_alive, 0);

    // A connection leaves the client count before it enters the keep-alive count, so one
    // connection isn't counted in both.
    count_connection_event("--c");
    count_connection_event("++k");
    ConnectionCounters during_second = read_connection_counters();
    EXPECT_EQ(during_second.active_clients, 0);
    EXPECT_EQ(during_second.active_keep_alive, 1);

    count_connection_event("--k");
    count_connection_event("++k");
    count_connection_event("--k");
    const ConnectionCounters after = read_connection_counters();
    EXPECT_EQ(after.active_clients, 0);
    EXPECT_EQ(after.active_keep_alive, 0);
    // One "++c" and two "++k" make three; the "--" events leave the total alone.
    EXPECT_EQ(after.total_requests, 3);
    EXPECT_EQ(after.blocked_total, 0);
}

TEST_F(CountersTest, OnlyTheFirstThreeCharactersCount) {
    struct Case {
        const char* command;
        ConnectionCounters expected;
    };
    // Expected values stand in the order active clients, active keep-alive, total, blocked.
    // "--kept" takes a zero count to -1, so there is no floor at zero. Unknown, short, empty and
    // null commands change nothing and still return 1.
    const Case cases[] = {
        {"++client", {1, 0, 1, 0}}, {"--kept", {0, -1, 0, 0}}, {"++", {0, 0, 0, 0}},
        {"+ +c", {0, 0, 0, 0}},     {"++C", {0, 0, 0, 0}},     {"", {0, 0, 0, 0}},
        {nullptr, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command == nullptr ? "(null)" : c.command);
        // Rows expect counts from zero, so what the row before left must go.
        reset_counters_for_test();
        EXPECT_EQ(count_connection_event(c.command), 1);
        const ConnectionCounters now = read_connection_counters();
        EXPECT_EQ(now.active_clients, c.expected.active_clients);
        EXPECT_EQ(now.active_keep_alive, c.expected.active_keep_alive);
        EXPECT_EQ(now.total_requests, c.expected.total_requests);
        EXPECT_EQ(now.blocked_total, c.expected.blocked_total);
    }
}

TEST_F(CountersTest, CountersWrapAt32BitsInsteadOfOverflowing) {
    const std::int32_t top = std::numeric_limits<std::int32_t>::max();
    // Starting at the top makes a single step enough to wrap from 2147483647 to -2147483648.
    set_connection_counters_for_test({0, 0, top, top});
    count_connection_event("++c");
    add_blocked();
    const ConnectionCounters now = read_connection_counters();
    EXPECT_EQ(now.total_requests, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(now.blocked_total, std::numeric_limits<std::int32_t>::min());

    add_bytes_in(top);
    add_bytes_in(1);
    EXPECT_EQ(bytes_in_total(), std::numeric_limits<std::int32_t>::min());
    add_bytes_out(5);
    add_bytes_out(7);
    EXPECT_EQ(bytes_out_total(), 12);
}

TEST_F(CountersTest, ConcurrentHandlersLoseNoCount) {
    constexpr int threads = 4;
    constexpr int rounds = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            for (int i = 0; i < rounds; ++i) {
                count_connection_event("++c");
                add_bytes_in(3);
                add_bytes_out(2);
                count_connection_event("--c");
                count_connection_event("++k");
                count_connection_event("--k");
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Read after the joins, when no update can still be under way.
    const ConnectionCounters now = read_connection_counters();
    EXPECT_EQ(now.active_clients, 0);
    EXPECT_EQ(now.active_keep_alive, 0);
    // A round holds one "++c" and one "++k", hence two requests: 2 * 4 * 5000 = 40000. An
    // unguarded read-modify-write could lose some of these.
    EXPECT_EQ(now.total_requests, 2 * threads * rounds);
    EXPECT_EQ(bytes_in_total(), 3L * threads * rounds);
    EXPECT_EQ(bytes_out_total(), 2L * threads * rounds);
}

}  // namespace
}  // namespace tarnovex
