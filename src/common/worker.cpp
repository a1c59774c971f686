#include "common/worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/message_output.h"
#include "common/texts.h"
#include "common/window_port.h"

namespace tarnovex {
namespace {

struct WorkerState {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

std::atomic<bool> fail_next_start{false};
std::atomic<long> threads_made{0};

// Threads kept after their work, each waiting a while for the next: a run of work (a name
// to resolve for every connection to a named host) then reuses them instead of making and
// ending a thread every time. Work is handed only to a thread that waits idle, so it never
// queues behind one still busy, with a lookup that hangs or a wait that timed out.
constexpr int idle_worker_limit = 8;
constexpr auto worker_idle_time = std::chrono::seconds(2);

struct IdleWorkers {
    std::mutex lock;
    std::condition_variable work_came;
    std::deque<std::function<void()>> handed;  // never more than there are idle threads
    int idle = 0;
};

// Never destroyed: an idle thread may still wait in it while the process ends.
IdleWorkers& idle_workers() {
    static IdleWorkers* const only = new IdleWorkers;
    return *only;
}

void worker_loop(std::function<void()> work) {
    IdleWorkers& pool = idle_workers();
    for (;;) {
        work();
        // What the work holds goes with it, before the thread waits for the next.
        work = nullptr;
        std::unique_lock<std::mutex> hold(pool.lock);
        if (pool.idle >= idle_worker_limit) {
            return;
        }
        ++pool.idle;
        const bool came =
            pool.work_came.wait_for(hold, worker_idle_time, [&] { return !pool.handed.empty(); });
        --pool.idle;
        if (!came) {
            return;
        }
        work = std::move(pool.handed.front());
        pool.handed.pop_front();
    }
}

bool hand_to_idle_worker(std::function<void()>& work) {
    IdleWorkers& pool = idle_workers();
    std::lock_guard<std::mutex> hold(pool.lock);
    if (pool.idle <= static_cast<int>(pool.handed.size())) {
        return false;
    }
    pool.handed.push_back(std::move(work));
    pool.work_came.notify_one();
    return true;
}

void plain_wait(const std::function<void()>& wait) {
    wait();
}

std::atomic<WaitScope> wait_scope{plain_wait};

WorkerResult start_and_wait(std::function<void()> work, int timeout_ms, int slice_ms,
                            bool (*give_up)()) {
    auto state = std::make_shared<WorkerState>();
    try {
        std::function<void()> task = [state, work = std::move(work)]() mutable {
            work();
            std::lock_guard<std::mutex> hold(state->lock);
            state->done = true;
            state->ended.notify_all();
        };
        if (!hand_to_idle_worker(task)) {
            std::thread(worker_loop, std::move(task)).detach();
            ++threads_made;
        }
    } catch (const std::system_error&) {
        return WorkerResult::not_started;
    } catch (const std::bad_alloc&) {
        // The thread's own start record could not be allocated: no thread either.
        return WorkerResult::not_started;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto slice = std::chrono::milliseconds(slice_ms > 0 ? slice_ms : 1);
    std::unique_lock<std::mutex> hold(state->lock);
    for (;;) {
        const auto now = clock::now();
        if (now >= deadline) {
            break;
        }
        const auto slice_end = deadline - now < slice ? deadline : now + slice;
        if (state->ended.wait_until(hold, slice_end, [&] { return state->done; })) {
            return WorkerResult::ended;
        }
        if (give_up != nullptr && clock::now() < deadline) {
            // The worker's end flag is a leaf: the question is asked without it.
            hold.unlock();
            const bool stop = give_up();
            hold.lock();
            if (stop) {
                break;
            }
        }
    }
    return state->done ? WorkerResult::ended : WorkerResult::timed_out;
}

}  // namespace

WorkerResult run_worker(std::function<void()> work, int timeout_ms) {
    // One slice as long as the time-out and no give_up make this a plain bounded wait.
    return run_worker(std::move(work), timeout_ms, timeout_ms, nullptr);
}

WorkerResult run_worker(std::function<void()> work, int timeout_ms, int slice_ms,
                        bool (*give_up)()) {
    // The exchange clears the hook as it reads it, so it fails one start and the next goes ahead.
    if (fail_next_start.exchange(false)) {
        return WorkerResult::not_started;
    }
    WorkerResult result = WorkerResult::not_started;
    // The thread is started inside the scope too, so whatever the scope set up before the
    // wait is in place before the work runs.
    wait_scope.load()(
        [&] { result = start_and_wait(std::move(work), timeout_ms, slice_ms, give_up); });
    return result;
}

WorkerResult run_worker_and_wait(std::function<void()> work, int timeout_ms,
                                 const char* failure_text, const char* thread_error_caption) {
    WorkerResult result = run_worker(std::move(work), timeout_ms);
    if (result == WorkerResult::not_started) {
        show_message_box("error", thread_error_caption, box_ok);
    } else if (result == WorkerResult::timed_out) {
        append_output_line(text(msg_timeout), failure_text, "output");
    }
    return result;
}

void set_wait_scope(WaitScope scope) {
    wait_scope.store(scope != nullptr ? scope : plain_wait);
}

void fail_next_worker_start_for_test() {
    fail_next_start.store(true);
}

long worker_threads_made() {
    return threads_made.load();
}

}  // namespace tarnovex
