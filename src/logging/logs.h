#pragma once
// The five logs. Producers append records to a pending text in memory; a flush moves the
// pending text to the log's pane, its file, or both (by the log's mode), then empties it.
// A producer flushes its log itself when the pending text reaches the log's threshold; the
// log writer thread flushes all five every cycle. Files grow by appending and are moved to
// "<name>.Y_M_D_h_m_s" (local time) once they pass log_rotation_size.
//
// Every operation returns 1.
#include <cstddef>
#include <ctime>

namespace tarnovex {

constexpr long log_rotation_size = 1048576;

int log_client_verdict(const char* client_address, const char* verdict);
int log_access(const char* client_address, const char* host, const char* host_address,
               const char* port, char* request_line, char* status_line, const char* header_end);
int log_request_header(const char* request_line, const char* request_headers);
int log_response_header(const char* status_line, const char* response_headers);
int log_header_pair(const char* request_line, const char* request_headers, const char* status_line,
                    const char* response_headers);

int flush_ip_log();
int flush_access_log();
int flush_send_log();
int flush_recv_log();
int flush_send_recv_log();

// The rotated name of a log file for a local time, e.g. "access_log.2009_6_14_9_5_3".
void rotated_log_name(char* out, std::size_t bound, const char* file_name, const std::tm& local);

// Tests: empty every pending text and forget the panes' lengths.
void reset_logs_for_test();
// Tests: records and rotated names use this time instead of the clock; 0 restores the clock.
void set_log_time_for_test(std::time_t when);
// Tests: called with the file's name before each log file write opens the file, as a slow
// disk would hold the write there. Null: no hook.
void set_log_write_hook_for_test(void (*hook)(const char* file_name));

}  // namespace tarnovex
