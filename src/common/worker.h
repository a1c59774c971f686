#pragma once
// Runs one piece of work on a thread of its own and waits for it with a time-out, so the
// window never blocks on a lock held elsewhere. A thread that ended its work waits idle a
// while and takes the next piece, so that a run of work does not make a thread for each. The work owns everything it needs (capture
// by value): when the wait times out, the caller returns and the worker finishes later with
// its own copy of the request, touching nothing of the caller's. The lock of a worker's end
// flag is at the bottom of common/lock_order.h: a caller holds no lock of its own while it
// waits.
#include <functional>

namespace tarnovex {

enum class WorkerResult {
    ended,        // the work ended within the time-out
    timed_out,    // still running; it completes on its own later
    not_started,  // the thread could not be created
};

WorkerResult run_worker(std::function<void()> work, int timeout_ms);

// As run_worker, but the wait goes in slices of slice_ms and give_up is asked after each one
// that ends with the work still running: true ends the wait there, as the time-out would.
// This is how a Clear (the abort flag) cuts short a wait that has a long bound.
WorkerResult run_worker(std::function<void()> work, int timeout_ms, int slice_ms,
                        bool (*give_up)());

// The common command pattern: run the work, then report.
//   not started: box "error" / thread_error_caption, nothing else;
//   timed out:   the line "TIMEOUT...:<failure_text>" with kind "output";
//   ended:       nothing here; the caller updates its controls and reports success.
// Returns the worker's result so the caller knows whether to report success.
WorkerResult run_worker_and_wait(std::function<void()> work, int timeout_ms,
                                 const char* failure_text,
                                 const char* thread_error_caption = "thread error");

// The scope every run_worker runs in, start and wait included, on the thread that waits: it
// must call `wait` exactly once. The window installs one that shows it is busy while its
// thread is held; the default only calls `wait`. Null puts the default back.
using WaitScope = void (*)(const std::function<void()>& wait);
void set_wait_scope(WaitScope scope);

// Test hook: while set, the next worker "cannot be created".
void fail_next_worker_start_for_test();

// The threads made for workers so far, for tests.
long worker_threads_made();

}  // namespace tarnovex
