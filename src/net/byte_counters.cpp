#include "net/byte_counters.h"

#include <atomic>
#include <cstdint>

namespace tarnovex {
namespace {

// Kept unsigned so that wrapping past 2^31 is defined; read back as the signed 32-bit value
// the figures have always shown. Atomic rather than each under a lock: every relay adds to
// bytes_in once a block, and a lock shared by all handler threads made that add cost more
// than the block's receive.
std::atomic<std::uint32_t> bytes_in{0};
std::atomic<std::uint32_t> bytes_out{0};

}  // namespace

void add_bytes_in(long count) {
    bytes_in.fetch_add(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
}

void add_bytes_out(long count) {
    bytes_out.fetch_add(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
}

long bytes_in_total() {
    return static_cast<std::int32_t>(bytes_in.load(std::memory_order_relaxed));
}

long bytes_out_total() {
    return static_cast<std::int32_t>(bytes_out.load(std::memory_order_relaxed));
}

void reset_byte_totals_for_test() {
    bytes_in.store(0);
    bytes_out.store(0);
}

}  // namespace tarnovex
