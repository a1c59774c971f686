#pragma once
// The listener's handler threads. Each admitted client is served by a thread of its own from
// its first request to the end of its connection, as ever; a thread whose client has gone
// parks for timing().handler_idle_ms and serves the next admitted client instead of ending,
// and a new thread is made only when none is parked. Making a thread and giving back its
// stack cost more than serving a short connection.
//
// The thread parked last is the one woken. Parked threads hold nothing of the server's run:
// no socket, no setting, no timing. They survive a Stop, a Clear and a restart, and they are
// never counted by live_handlers(), so a parked thread never holds up a Stop. Their number
// is bounded by parked_handler_limit; one that would exceed it, or that waits out its time,
// ends. The pool's lock is at the bottom of common/lock_order.h.
#include "engine/listener.h"

namespace tarnovex {

constexpr int parked_handler_limit = 64;

// Counts the handler (note_handler_starting) and hands `start` to a parked thread, or to a
// new one. False when no thread could be made: the count is taken back, and the caller still
// owns `start` and its socket.
bool hand_to_pooled_handler(ClientStart* start);

// Tests: the threads parked now, and the threads the pool has made since the program began.
struct HandlerPoolFigures {
    int parked;
    long made;
};
HandlerPoolFigures handler_pool_figures();

}  // namespace tarnovex
