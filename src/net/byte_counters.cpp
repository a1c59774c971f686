#include "net/byte_counters.h"

#include <cstdint>

namespace tarnovex {
namespace {

// Kept unsigned so that wrapping past 2^31 is defined; read back as the signed 32-bit value
// the figures have always shown.
std::uint32_t bytes_in = 0;
std::uint32_t bytes_out = 0;

}  // namespace

std::recursive_mutex& incoming_bytes_lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::recursive_mutex& outgoing_bytes_lock() {
    static std::recursive_mutex lock;
    return lock;
}

void add_bytes_in(long count) {
    std::lock_guard<std::recursive_mutex> guard(incoming_bytes_lock());
    bytes_in += static_cast<std::uint32_t>(count);
}

void add_bytes_out(long count) {
    std::lock_guard<std::recursive_mutex> guard(outgoing_bytes_lock());
    bytes_out += static_cast<std::uint32_t>(count);
}

long bytes_in_total() {
    std::lock_guard<std::recursive_mutex> guard(incoming_bytes_lock());
    return static_cast<std::int32_t>(bytes_in);
}

long bytes_out_total() {
    std::lock_guard<std::recursive_mutex> guard(outgoing_bytes_lock());
    return static_cast<std::int32_t>(bytes_out);
}

void reset_byte_totals_for_test() {
    {
        std::lock_guard<std::recursive_mutex> guard(incoming_bytes_lock());
        bytes_in = 0;
    }
    std::lock_guard<std::recursive_mutex> guard(outgoing_bytes_lock());
    bytes_out = 0;
}

}  // namespace tarnovex
