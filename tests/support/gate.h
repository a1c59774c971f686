#pragma once
// A place where a test hook holds the threads that reach it, as a slow disk or a resolver that
// hangs would, until the test opens it; and a thread for the work that gets held. Hooks are
// plain functions, so a test keeps its gate in a variable of its file.
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnovex::testing {

class Gate {
  public:
    // The first `held` threads to arrive wait until open(); later ones pass.
    void reset(int held = 1);
    void hold_everyone() { reset(INT_MAX); }
    // Called by the hook. A held thread goes on by itself after `longest`, so that code which
    // waits for the held work where it must not fails a test instead of hanging it.
    void arrive(std::chrono::milliseconds longest = std::chrono::seconds(10));
    // True once `count` threads have arrived, false when `within` passed first.
    bool wait_for_arrivals(int count, std::chrono::milliseconds within);
    int arrivals();
    void open();

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int held_ = 1;
    int arrivals_ = 0;
    bool open_ = false;
};

// Runs work on its own thread. The destructor opens the gate before it joins the thread, so a
// test that fails half-way never leaves a thread held at it.
class HeldWork {
  public:
    HeldWork(Gate& gate, std::function<void()> work);
    ~HeldWork();
    HeldWork(const HeldWork&) = delete;
    HeldWork& operator=(const HeldWork&) = delete;

    bool ended() const { return ended_.load(); }
    // True once the work has ended, false when `within` passed first.
    bool wait_for_end(std::chrono::milliseconds within) const;

  private:
    Gate& gate_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// True when this thread could take `lock`. It keeps trying for `within`, far longer than any
// copy under a lock takes, so false means that something holds the lock across a wait.
template <class Lock>
bool lock_is_free(Lock& lock, std::chrono::milliseconds within = std::chrono::seconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (lock.try_lock()) {
            lock.unlock();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace tarnovex::testing
