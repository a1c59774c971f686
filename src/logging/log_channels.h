#pragma once
// The five logs' channels, shared by the flushes and the record builders of this folder.
#include "logging/log_buffer.h"

namespace tarnovex {

extern LogChannel ip_log;
extern LogChannel access_log;
extern LogChannel send_log;
extern LogChannel recv_log;
extern LogChannel send_recv_log;

}  // namespace tarnovex
