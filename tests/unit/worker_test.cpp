#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/message_output.h"
#include "common/worker.h"
#include "support/recording_port.h"

namespace tarnovex {
namespace {

class Worker : public ::testing::Test {
  protected:
    void SetUp() override { reset_message_output(); }
    void TearDown() override { reset_message_output(); }

    testing::RecordingPort port_;
};

TEST_F(Worker, WorkThatEndsInTimeIsReportedByNoOne) {
    std::atomic<int> runs{0};
    EXPECT_EQ(run_worker_and_wait([&runs] { ++runs; }, 2000, "failure"), WorkerResult::ended);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(port_.events().empty());
}

TEST_F(Worker, TimeOutWritesTheLineAndTheWorkStillEnds) {
    // Flag 1 appends "save" and flag 0 "saved", giving changed_since_save() both values
    // beforehand; the time-out line must leave either one as it was.
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        append_output_line("flag", "set", flag == 1 ? "save" : "saved");
        // Drops what the setup line recorded, so the exact pane text below comes from the time-out
        // alone.
        port_.clear();
        auto release = std::make_shared<std::promise<void>>();
        // Held by shared pointer and captured by value, because the work is still running after
        // the wait has returned.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::shared_future<void> go = release->get_future().share();
        WorkerResult result = run_worker_and_wait(
            [go, finished] {
                go.wait();
                finished->store(true);
            },
            20, "TARNOVEX failed in the setting of the proxy server. ");
        EXPECT_EQ(result, WorkerResult::timed_out);
        EXPECT_EQ(port_.pane_text(1082),
                  "TIMEOUT...:TARNOVEX failed in the setting of the proxy server. \r\n");
        EXPECT_EQ(changed_since_save(), flag);
        EXPECT_FALSE(finished->load());

        release->set_value();
        // A timed-out call gives back no handle to join, so the end of the work is polled for, up
        // to 5 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!finished->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(finished->load());
    }
}

std::atomic<int> questions{0};
bool give_up_at_the_third_question() {
    return ++questions >= 3;
}

TEST_F(Worker, ASlicedWaitAsksAfterEachSliceAndEndsWhenToldTo) {
    questions = 0;
    EXPECT_EQ(run_worker([] {}, 10000, 5000, give_up_at_the_third_question), WorkerResult::ended);
    // Work that ends within the first slice returns before the question is ever asked.
    EXPECT_EQ(questions.load(), 0);

    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = release->get_future().share();
    const auto started = std::chrono::steady_clock::now();
    // With 20 ms slices the answers are false, false, true, so the wait stops after about 60 ms
    // instead of the 100000 ms bound.
    EXPECT_EQ(run_worker([go] { go.wait(); }, 100000, 20, give_up_at_the_third_question),
              WorkerResult::timed_out);
    EXPECT_EQ(questions.load(), 3);
    // Three slices, far from the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    release->set_value();
}

// Work that comes one piece after another (a lookup for each connection) runs on a thread
// kept from the piece before; a thread still busy, with work whose wait timed out, is never
// handed more, so the next piece does not wait behind it.
TEST_F(Worker, AThreadThatEndedItsWorkTakesTheNextAndABusyOneIsNeverHandedAny) {
    const long made_before = worker_threads_made();
    for (int piece = 0; piece < 5; ++piece) {
        EXPECT_EQ(run_worker([] {}, 2000), WorkerResult::ended);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(worker_threads_made() - made_before, 1) << "a thread was made for every piece";

    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = release->get_future().share();
    EXPECT_EQ(run_worker([go] { go.wait(); }, 20), WorkerResult::timed_out);
    std::atomic<int> runs{0};
    EXPECT_EQ(run_worker([&runs] { ++runs; }, 2000), WorkerResult::ended)
        << "the work waited behind the busy one";
    EXPECT_EQ(runs.load(), 1);
    release->set_value();
}

TEST_F(Worker, AWorkerThatCannotStartShowsTheThreadErrorBoxOnly) {
    struct Case {
        const char* caption;
        const char* expected_box;
    };
    const Case cases[] = {
        {nullptr, "thread error | error"},
        {"thread error..", "thread error.. | error"},
    };
    for (const auto& c : cases) {
        port_.clear();
        std::atomic<int> runs{0};
        // The forced failure is used up by one start, so each case has to arm it again.
        fail_next_worker_start_for_test();
        WorkerResult result =
            c.caption == nullptr
                ? run_worker_and_wait([&runs] { ++runs; }, 1000, "failure")
                : run_worker_and_wait([&runs] { ++runs; }, 1000, "failure", c.caption);
        EXPECT_EQ(result, WorkerResult::not_started);
        ASSERT_EQ(port_.boxes().size(), 1u);
        EXPECT_EQ(port_.boxes()[0], c.expected_box);
        EXPECT_EQ(port_.pane_text(1082), "");
        EXPECT_EQ(runs.load(), 0);
    }
    // Only the next start fails.
    EXPECT_EQ(run_worker([] {}, 2000), WorkerResult::ended);
}

TEST_F(Worker, RunWorkerAloneReportsNothing) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    EXPECT_EQ(run_worker([go] { go.wait(); }, 10), WorkerResult::timed_out);
    EXPECT_TRUE(port_.events().empty());
    // Lets the abandoned work finish; its copy of the future keeps the shared state alive after
    // the local promise is gone.
    release.set_value();
}

// The scope the waiting thread sets up (the window's busy cursor) is in place from before
// the work starts until the wait is over, whether the work ends in time or not.
std::atomic<int> scopes_open{0};
std::atomic<int> scopes_run{0};

void counting_scope(const std::function<void()>& wait) {
    ++scopes_open;
    ++scopes_run;
    wait();
    --scopes_open;
}

TEST_F(Worker, TheWaitScopeHoldsFromTheStartToTheEndOfEachWait) {
    set_wait_scope(counting_scope);
    // Starts at -1 so that work that never ran can't be mistaken for work that saw no open scope.
    std::atomic<int> seen_in_work{-1};
    EXPECT_EQ(run_worker_and_wait([&seen_in_work] { seen_in_work = scopes_open.load(); }, 2000,
                                  "failure"),
              WorkerResult::ended);
    EXPECT_EQ(seen_in_work.load(), 1);
    EXPECT_EQ(scopes_open.load(), 0);

    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    EXPECT_EQ(run_worker([go] { go.wait(); }, 10), WorkerResult::timed_out);
    EXPECT_EQ(scopes_open.load(), 0);
    release.set_value();
    EXPECT_EQ(scopes_run.load(), 2);

    // Removes the scope so later waits run without it; the count staying at 2 proves it is no
    // longer called.
    set_wait_scope(nullptr);
    EXPECT_EQ(run_worker([] {}, 2000), WorkerResult::ended);
    EXPECT_EQ(scopes_run.load(), 2);
}

}  // namespace
}  // namespace tarnovex
