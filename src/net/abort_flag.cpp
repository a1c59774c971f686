#include "net/abort_flag.h"

#include <atomic>

namespace tarnovex {
namespace {

// Written under the state lock, so that it changes in step with the server state; read
// without it, because every transfer reads it after each receive and send, and all handler
// threads taking one lock for that cost more than the reads themselves.
std::atomic<char> current_abort_flag{'0'};

}  // namespace

std::recursive_mutex& state_lock() {
    static std::recursive_mutex lock;
    return lock;
}

char abort_flag() {
    return current_abort_flag.load();
}

void set_abort_flag(char value) {
    std::lock_guard<std::recursive_mutex> guard(state_lock());
    current_abort_flag.store(value);
}

bool abort_requested() {
    return abort_flag() == '1';
}

}  // namespace tarnovex
