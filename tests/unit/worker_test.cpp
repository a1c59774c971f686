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
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        append_output_line("flag", "set", flag == 1 ? "save" : "saved");
        port_.clear();
        auto release = std::make_shared<std::promise<void>>();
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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!finished->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(finished->load());
    }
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
    release.set_value();
}

}  // namespace
}  // namespace tarnovex
