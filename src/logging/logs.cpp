// Placeholder until the log module lands: every record is dropped.
#include "logging/logs.h"

#include <cstdio>

namespace tarnovex {

int log_client_verdict(const char*, const char*) { return 1; }
int log_access(const char*, const char*, const char*, const char*, char*, char*, const char*) {
    return 1;
}
int log_request_header(const char*, const char*) { return 1; }
int log_response_header(const char*, const char*) { return 1; }
int log_header_pair(const char*, const char*, const char*, const char*) { return 1; }
int flush_ip_log() { return 1; }
int flush_access_log() { return 1; }
int flush_send_log() { return 1; }
int flush_recv_log() { return 1; }
int flush_send_recv_log() { return 1; }
void rotated_log_name(char* out, std::size_t bound, const char* file_name, const std::tm& t) {
    std::snprintf(out, bound, "%s.%d_%d_%d_%d_%d_%d", file_name, t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
void reset_logs_for_test() {}

}  // namespace tarnovex
