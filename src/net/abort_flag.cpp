#include "net/abort_flag.h"

namespace tarnovex {
namespace {

// Lives under the state lock; it is only ever read or written in one short step, so a plain
// value is enough (no atomics needed beside the lock).
char current_abort_flag = '0';

}  // namespace

std::recursive_mutex& state_lock() {
    static std::recursive_mutex lock;
    return lock;
}

char abort_flag() {
    std::lock_guard<std::recursive_mutex> guard(state_lock());
    return current_abort_flag;
}

void set_abort_flag(char value) {
    std::lock_guard<std::recursive_mutex> guard(state_lock());
    current_abort_flag = value;
}

bool abort_requested() {
    return abort_flag() == '1';
}

}  // namespace tarnovex
