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

// Each log's own locks (common/lock_order.h); the access log appends under the settings lock.
std::recursive_mutex& ip_append_lock() {
    // Made on the first call, so it is ready however early a log is used. The type is recursive to
    // match settings_lock, which the access log returns from the same pointer.
    static std::recursive_mutex lock;
    return lock;
}
std::recursive_mutex& send_append_lock() {
    static std::recursive_mutex lock;
    return lock;
}
std::recursive_mutex& recv_append_lock() {
    static std::recursive_mutex lock;
    return lock;
}
std::recursive_mutex& pair_append_lock() {
    static std::recursive_mutex lock;
    return lock;
}
std::mutex& ip_flush_lock() {
    // Not recursive: a thread already flushing this log must not flush it again. It is taken
    // before the settings and append locks, never while holding them.
    static std::mutex lock;
    return lock;
}
std::mutex& access_flush_lock() {
    static std::mutex lock;
    return lock;
}
std::mutex& send_flush_lock() {
    static std::mutex lock;
    return lock;
}
std::mutex& recv_flush_lock() {
    static std::mutex lock;
    return lock;
}
std::mutex& pair_flush_lock() {
    static std::mutex lock;
    return lock;
}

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
LogChannel ip_log{.file_name = "ip_log",
                  .pane = control::ip_log_pane,
                  .capacity = sizeof ip_pending,
                  .threshold = 4049,
                  .pane_limit = 30719,
                  .mode_field = nullptr,
                  .append_lock = ip_append_lock,
                  .flush_lock = ip_flush_lock,
                  .pending = ip_pending,
                  .pending_length = 0,
                  .scratch = ip_scratch,
                  .pane_length = 0};
// append_lock is the settings lock here, so flush_log locks the same mutex twice on one thread,
// which works only because it is recursive.
LogChannel access_log{.file_name = "access_log",
                      .pane = control::access_log_pane,
                      .capacity = sizeof access_pending,
                      .threshold = 75001,
                      .pane_limit = 51199,
                      .mode_field = access_mode,
                      .append_lock = settings_lock,
                      .flush_lock = access_flush_lock,
                      .pending = access_pending,
                      .pending_length = 0,
                      .scratch = access_scratch,
                      .pane_length = 0};
// Once the pane limit would be passed, as much old text is cut as new text arrives. Two flushes of
// 19201 characters would make 38402, above 30719, so the second cuts 19201 and the pane stays at
// 19201.
LogChannel send_log{.file_name = "send_log",
                    .pane = control::send_log_pane,
                    .capacity = sizeof send_pending,
                    .threshold = 19201,
                    .pane_limit = 30719,
                    .mode_field = send_mode,
                    .append_lock = send_append_lock,
                    .flush_lock = send_flush_lock,
                    .pending = send_pending,
                    .pending_length = 0,
                    .scratch = send_scratch,
                    .pane_length = 0};
// With 19200 characters pending, one below the threshold, 38398 - 1 - 19200 = 19197 are free. A
// longer record makes append_log_record flush first and try again.
LogChannel recv_log{.file_name = "recv_log",
                    .pane = control::recv_log_pane,
                    .capacity = sizeof recv_pending,
                    .threshold = 19201,
                    .pane_limit = 30719,
                    .mode_field = recv_mode,
                    .append_lock = recv_append_lock,
                    .flush_lock = recv_flush_lock,
                    .pending = recv_pending,
                    .pending_length = 0,
                    .scratch = recv_scratch,
                    .pane_length = 0};
// About twice the room of send_log, since one record here carries both a request and a response
// header.
LogChannel send_recv_log{.file_name = "send_recv_log",
                         .pane = control::send_recv_log_pane,
                         .capacity = sizeof pair_pending,
                         .threshold = 38501,
                         .pane_limit = 51199,
                         .mode_field = pair_mode,
                         .append_lock = pair_append_lock,
                         .flush_lock = pair_flush_lock,
                         .pending = pair_pending,
                         .pending_length = 0,
                         .scratch = pair_scratch,
                         .pane_length = 0};

// With nothing pending this returns 1 without touching pane or file.
int flush_ip_log() {
    return flush_log(ip_log);
}
int flush_access_log() {
    return flush_log(access_log);
}
int flush_send_log() {
    return flush_log(send_log);
}
int flush_recv_log() {
    return flush_log(recv_log);
}
int flush_send_recv_log() {
    return flush_log(send_recv_log);
}

void reset_logs_for_test() {
    // Channels are emptied one after another, not under a common lock, so producers should be
    // idle. Log files and the text already in the panes stay.
    for (LogChannel* log : {&ip_log, &access_log, &send_log, &recv_log, &send_recv_log}) {
        reset_log_channel(*log);
    }
}

}  // namespace tarnovex
