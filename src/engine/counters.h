#pragma once
// Traffic counters: 32-bit, 0 at program start, never reset while the program runs. Their
// locks are at the bottom of common/lock_order.h.
#include <cstdint>
#include <mutex>

namespace tarnovex {

constexpr int client_limit = 64;  // clients in their first exchange

std::recursive_mutex& counter_lock();
std::recursive_mutex& incoming_bytes_lock();
std::recursive_mutex& outgoing_bytes_lock();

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

// Byte totals, each under its own lock. They wrap like the 32-bit counters they are.
void add_bytes_in(long count);
void add_bytes_out(long count);
long bytes_in_total();
long bytes_out_total();

// Tests only: set the counters to chosen values.
void set_connection_counters_for_test(const ConnectionCounters& values);
void reset_counters_for_test();

}  // namespace tarnovex
