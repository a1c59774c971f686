// The five logs as data for the shared machinery of log_buffer, and their flushes.
#include "logging/logs.h"

#include "common/window_port.h"
#include "logging/log_buffer.h"
#include "logging/log_channels.h"

namespace tarnovex {
namespace {

// Supplies the storage, locks, mode readers and limits that make up the five LogChannel objects,
// which the record builders and the flush functions below share. The behaviour itself is in
// append_log_record and flush_log, which reach all of this through the channel's pointers. The
// buffers have static storage, so appending and flushing allocate no text memory of their own.
char ip_pending[8094];
// Sized from the pending text because flush_log copies all of it, terminating zero included,
// without a bounds check.
char ip_scratch[sizeof ip_pending];
char access_pending[149998];
char access_scratch[sizeof access_pending];
char send_pending[38398];
char send_scratch[sizeof send_pending];
char recv_pending[38398];
char recv_scratch[sizeof recv_pending];
char pair_pending[76998];
char pair_scratch[sizeof pair_pending];

// Returns the settings' own text, not a copy, so its first character must be read while the
// settings lock is held.
char* access_mode(Settings& s) {
    return s.ACCESS_LOG;
}
char* send_mode(Settings& s) {
    return s.SEND_HEADER_LOG;
}
char* recv_mode(Settings& s) {
    return s.RECV_HEADER_LOG;
}
char* pair_mode(Settings& s) {
    return s.SEND_RECV_HEADER_LOG;
}

}  // namespace

// Capacities, thresholds and pane limits: a threshold sits at about half the capacity, so a
// record of the largest header block always fits behind a text just below it.
LogChannel* log_channels() {
    static LogChannel* const table = new LogChannel[log_count]{
        {.file_name = "ip_log",
         .pane = control::ip_log_pane,
         .capacity = sizeof ip_pending,
         .threshold = 4049,
         .pane_limit = 30719,
         .mode_field = nullptr,
         .appends_under_settings_lock = false,
         .pending = ip_pending,
         .scratch = ip_scratch},
        {.file_name = "access_log",
         .pane = control::access_log_pane,
         .capacity = sizeof access_pending,
         .threshold = 75001,
         .pane_limit = 51199,
         .mode_field = access_mode,
         .appends_under_settings_lock = true,
         .pending = access_pending,
         .scratch = access_scratch},
        {.file_name = "send_log",
         .pane = control::send_log_pane,
         .capacity = sizeof send_pending,
         .threshold = 19201,
         .pane_limit = 30719,
         .mode_field = send_mode,
         .appends_under_settings_lock = false,
         .pending = send_pending,
         .scratch = send_scratch},
        {.file_name = "recv_log",
         .pane = control::recv_log_pane,
         .capacity = sizeof recv_pending,
         .threshold = 19201,
         .pane_limit = 30719,
         .mode_field = recv_mode,
         .appends_under_settings_lock = false,
         .pending = recv_pending,
         .scratch = recv_scratch},
        {.file_name = "send_recv_log",
         .pane = control::send_recv_log_pane,
         .capacity = sizeof pair_pending,
         .threshold = 38501,
         .pane_limit = 51199,
         .mode_field = pair_mode,
         .appends_under_settings_lock = false,
         .pending = pair_pending,
         .scratch = pair_scratch},
    };
    return table;
}

int flush_ip_log() {
    return flush_log(log_channel(LogId::ip));
}
int flush_access_log() {
    return flush_log(log_channel(LogId::access));
}
int flush_send_log() {
    return flush_log(log_channel(LogId::send));
}
int flush_recv_log() {
    return flush_log(log_channel(LogId::recv));
}
int flush_send_recv_log() {
    return flush_log(log_channel(LogId::send_recv));
}

void reset_logs_for_test() {
    for (int log = 0; log < log_count; ++log) {
        reset_log_channel(log_channels()[log]);
    }
}

}  // namespace tarnovex
