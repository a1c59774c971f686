/*
 * Holds the first threads that reach a gate until the test opens it, and runs the work to be held
 * on a second thread. One mutex guards the counts and the open flag, and one condition variable
 * wakes both the held threads and a test waiting for arrivals.
 */
#include "support/gate.h"

namespace tarnovex::testing {

void Gate::reset(int held) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = held;
    arrivals_ = 0;
    open_ = false;
}

void Gate::arrive(std::chrono::milliseconds longest) {
    std::unique_lock<std::mutex> hold(lock_);
    // Decided before the count goes up: with held_ at 1, the first thread finds 0 < 1 and waits,
    // the second finds 1 < 1 and passes.
    const bool waits = arrivals_ < held_;
    ++arrivals_;
    changed_.notify_all();
    if (waits) {
        changed_.wait_for(hold, longest, [&] { return open_; });
    }
}

bool Gate::wait_for_arrivals(int count, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, within, [&] { return arrivals_ >= count; });
}

int Gate::arrivals() {
    std::lock_guard<std::mutex> hold(lock_);
    return arrivals_;
}

void Gate::open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
}

HeldWork::HeldWork(Gate& gate, std::function<void()> work)
    : gate_(gate), thread_([this, work = std::move(work)] {
          work();
          ended_.store(true);
      }) {}

HeldWork::~HeldWork() {
    gate_.open();
    thread_.join();
}

bool HeldWork::wait_for_end(std::chrono::milliseconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!ended_.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tarnovex::testing
