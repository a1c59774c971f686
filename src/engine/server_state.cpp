#include "engine/server_state.h"

#include <mutex>

#include "net/abort_flag.h"

namespace tarnovex {
namespace {

// Lives under the state lock; it is only ever read or written in one short step, so a plain
// value is enough (no atomics needed beside the lock).
ServerState current_state = NotStarted;

}  // namespace

ServerState server_state() {
    std::lock_guard<std::recursive_mutex> guard(state_lock());
    return current_state;
}

void set_server_state(ServerState state) {
    std::lock_guard<std::recursive_mutex> guard(state_lock());
    current_state = state;
}

}  // namespace tarnovex
