#pragma once
// Process-wide engine state: the server state, under the state lock. The lock, and the abort
// flag it guards too, are in net/abort_flag.h, below the engine, where the bounded waits read
// the flag. The state lock is held only for single reads and writes, never across a wait; it
// is at the bottom of common/lock_order.h.

namespace tarnovex {

enum ServerState : int { NotStarted = 0, Stopped = 1, Running = 2 };

ServerState server_state();
void set_server_state(ServerState state);

}  // namespace tarnovex
