/*
 * Holds one set of four traffic counters, which connection events raise and lower and the figures
 * read back. Every read and change takes the same lock, so handler threads can report at once
 * without losing a step. Events come as short texts, and each start should be matched by its end,
 * or the active counts drift.
 */
#include "engine/counters.h"

#include <cstring>

namespace tarnovex {
namespace {

ConnectionCounters counters{0, 0, 0, 0};

// Signed 32-bit counters must wrap instead of overflowing (undefined behaviour): a
// long-running proxy can pass 2^31 requests.
std::int32_t wrapping_add(std::int32_t value, std::int64_t delta) {
    // Unsigned addition is modulo 2^32: a delta of -1 becomes 4294967295, so 5 goes to 4, and
    // 2147483647 plus 1 comes back as -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) +
                                     static_cast<std::uint32_t>(delta));
}

}  // namespace

std::recursive_mutex& counter_lock() {
    // Built on the first call, so code running during static initialisation can already lock it.
    static std::recursive_mutex lock;
    return lock;
}

int count_connection_event(const char* command) {
    if (command == nullptr) {
        return 1;
    }
    std::lock_guard<std::recursive_mutex> guard(counter_lock());
    if (std::strncmp(command, "++c", 3) == 0) {
        counters.active_clients = wrapping_add(counters.active_clients, 1);
        counters.total_requests = wrapping_add(counters.total_requests, 1);
    } else if (std::strncmp(command, "--c", 3) == 0) {
        counters.active_clients = wrapping_add(counters.active_clients, -1);
    } else if (std::strncmp(command, "++k", 3) == 0) {
        counters.active_keep_alive = wrapping_add(counters.active_keep_alive, 1);
        counters.total_requests = wrapping_add(counters.total_requests, 1);
    } else if (std::strncmp(command, "--k", 3) == 0) {
        counters.active_keep_alive = wrapping_add(counters.active_keep_alive, -1);
    }
    return 1;
}

ConnectionCounters read_connection_counters() {
    std::lock_guard<std::recursive_mutex> guard(counter_lock());
    // The copy is made before the guard lets go, so the four values belong to one moment.
    return counters;
}

std::int32_t active_clients() {
    std::lock_guard<std::recursive_mutex> guard(counter_lock());
    return counters.active_clients;
}

void add_blocked() {
    std::lock_guard<std::recursive_mutex> guard(counter_lock());
    counters.blocked_total = wrapping_add(counters.blocked_total, 1);
}

void set_connection_counters_for_test(const ConnectionCounters& values) {
    std::lock_guard<std::recursive_mutex> guard(counter_lock());
    counters = values;
}

void reset_counters_for_test() {
    {
        std::lock_guard<std::recursive_mutex> guard(counter_lock());
        counters = ConnectionCounters{0, 0, 0, 0};
    }
    reset_byte_totals_for_test();
}

}  // namespace tarnovex
