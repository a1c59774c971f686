#pragma once
// The five logs' channels, one table for the flushes and the record builders of this folder.
#include "logging/log_buffer.h"

namespace tarnovex {

enum class LogId { ip, access, send, recv, send_recv };
constexpr int log_count = 5;

// The table in LogId order. It lives until the process ends, locks included, so that a
// producer that still runs at exit never takes a destroyed lock.
LogChannel* log_channels();
inline LogChannel& log_channel(LogId id) {
    return log_channels()[static_cast<int>(id)];
}

}  // namespace tarnovex
