#pragma once
// Traffic counters: 32-bit, 0 at program start, never reset while the program runs. The
// byte totals are in net/byte_counters.h, where the relays count them; they come along here,
// because the figures read both and the test reset clears both. The counter lock is at the
// bottom of common/lock_order.h.
#include <cstdint>
#include <mutex>

#include "net/byte_counters.h"

namespace tarnovex {

constexpr int client_limit = 64;  // clients in their first exchange

std::recursive_mutex& counter_lock();

// "++c", "--c", "++k" or "--k" (compared on 3 characters); any other text changes nothing.
// Always 1.
int count_connection_event(const char* command);

struct ConnectionCounters {
    std::int32_t active_clients;
    std::int32_t active_keep_alive;
    std::int32_t total_requests;
    std::int32_t blocked_total;
};
// Each field read under the counter lock.
ConnectionCounters read_connection_counters();
std::int32_t active_clients();
void add_blocked();

// Tests only: set the counters to chosen values; the reset clears the byte totals too.
void set_connection_counters_for_test(const ConnectionCounters& values);
void reset_counters_for_test();

}  // namespace tarnovex
