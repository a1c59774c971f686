#pragma once
// Process-wide engine state: the server state and the abort flag, under the state lock.
// The state lock is held only for single reads and writes, never across a wait; it is at the
// bottom of common/lock_order.h.
#include <mutex>

namespace tarnovex {

enum ServerState : int { NotStarted = 0, Stopped = 1, Running = 2 };

std::recursive_mutex& state_lock();

ServerState server_state();
void set_server_state(ServerState state);

// '1' while a Clear is in force, else '0'.
char abort_flag();
void set_abort_flag(char value);
// True while the abort flag is '1' (read under the state lock).
bool abort_requested();

}  // namespace tarnovex
