#include "engine/log_writer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/bounded_text.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "engine/counters.h"
#include "engine/server_state.h"
#include "logging/logs.h"
#include "net/byte_counters.h"

namespace tarnovex {
namespace {

// Room for any 32-bit counter with its sign: a counter past seven digits is shown whole.
constexpr std::size_t counter_text_capacity = 12;
constexpr std::size_t byte_text_capacity = 98;
constexpr const char* no_traffic = "0 BYTE";

// Each start runs a new writer; one that finds a newer writer running ends, so a Stop and
// Start inside one cycle never leaves two writers behind.
std::atomic<unsigned> writer_generation{0};

std::atomic<int> writers_alive{0};

// Counts the writer's end on every way out of its thread, after its last write.
struct WriterEnd {
    ~WriterEnd() { writers_alive.fetch_sub(1, std::memory_order_acq_rel); }
};

void show_counter(int control_id, std::int32_t value) {
    char shown[counter_text_capacity];
    format_bounded(shown, sizeof shown, "%d", static_cast<int>(value));
    window_port().set_control_text(control_id, shown);
}

void show_bytes(int control_id, long value) {
    char shown[byte_text_capacity];
    format_bounded(shown, sizeof shown, "%ld BYTE", value);
    window_port().set_control_text(control_id, shown);
}

// One direction's figures. `previous` is the total at the last display of this direction.
void show_direction(long (*read_total)(), long& previous, long cycle_ms, int speed_control,
                    int total_control) {
    long total = read_total();
    if (total == previous) {
        window_port().set_control_text(speed_control, no_traffic);
        return;
    }
    // The totals wrap at 32 bits; the difference taken there stays right across a wrap.
    long delta =
        static_cast<long>(static_cast<std::uint32_t>(total) - static_cast<std::uint32_t>(previous));
    // Whole cycles per second, estimated from this cycle's work plus its sleep: an estimate
    // for the eye, truncated at each step.
    long speed = ((10000 / cycle_ms) / 10) * delta;
    previous = total;
    show_bytes(speed_control, speed);
    show_bytes(total_control, read_total());
}

}  // namespace

void note_log_writer_starting() {
    writers_alive.fetch_add(1, std::memory_order_acq_rel);
}

void note_log_writer_not_started() {
    writers_alive.fetch_sub(1, std::memory_order_acq_rel);
}

int live_log_writers() {
    return writers_alive.load(std::memory_order_acquire);
}

void log_writer_thread() {
    const WriterEnd counted_end;
    const unsigned generation = ++writer_generation;
    window_port().set_control_text(control::total_out_value, no_traffic);
    window_port().set_control_text(control::total_in_value, no_traffic);
    long previous_in = 0;
    long previous_out = 0;

    for (;;) {
        const auto start = std::chrono::steady_clock::now();

        ConnectionCounters counters = read_connection_counters();
        show_counter(control::clients_value, counters.active_clients);
        show_counter(control::total_value, counters.total_requests);
        show_counter(control::blocked_value, counters.blocked_total);
        show_counter(control::keep_alive_value, counters.active_keep_alive);

        flush_ip_log();
        flush_access_log();
        flush_recv_log();
        flush_send_log();
        flush_send_recv_log();

        const long sleep_ms = timing().writer_cycle_ms;
        const long work_ms =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
        const long cycle_ms = work_ms + (sleep_ms > 0 ? sleep_ms : 1);
        show_direction(bytes_in_total, previous_in, cycle_ms, control::speed_in_value,
                       control::total_in_value);
        show_direction(bytes_out_total, previous_out, cycle_ms, control::speed_out_value,
                       control::total_out_value);

        if (server_state() == Stopped || writer_generation.load() != generation) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
}

}  // namespace tarnovex
