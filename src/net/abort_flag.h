#pragma once
// The abort flag that Clear raises, written under the state lock and read without it. It
// lives here, below the engine, because every bounded wait of net/transfers.h reads it
// between its slices and after each operation; the state lock lives with it, and the
// engine's server state (engine/server_state.h) is guarded by the same lock. The state lock
// is held only for single reads and writes, never across a wait; it is at the bottom of
// common/lock_order.h.
#include <mutex>

namespace tarnovex {

std::recursive_mutex& state_lock();

// '1' while a Clear is in force, else '0'.
char abort_flag();
void set_abort_flag(char value);
// True while the abort flag is '1'.
bool abort_requested();

}  // namespace tarnovex
