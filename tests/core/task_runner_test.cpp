/*
 * Checks the order in which a task runner executes what is posted to it, that a throwing task does
 * not end it, and what stop() does to running and waiting tasks. The tasks run on another thread,
 * so the tests share data through a mutex, atomics and a promise.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/task_runner.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

TEST(TaskRunner, RunsInTimeOrderThenPostingOrderAndSurvivesAThrowingTask) {
    TaskRunner runner;
    std::mutex mu;
    std::vector<int> order;
    // n is captured by value because it is gone once record returns, long before the task runs.
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mu);
            order.push_back(n);
        };
    };
    const auto now = TaskRunner::Clock::now();
    // Plain posting order would give 3, 1, 2. The tasks due at 20ms tie and keep their posting
    // order, and the throwing one sits between 1 and 2, so 2 shows that the runner carried on.
    ASSERT_TRUE(runner.postAt(now + 60ms, record(3)));
    ASSERT_TRUE(runner.postAt(now + 20ms, record(1)));
    ASSERT_TRUE(runner.postAt(now + 20ms, [] { throw std::runtime_error("a task's own failure"); }));
    ASSERT_TRUE(runner.postAt(now + 20ms, record(2)));
    // Being idle includes tasks that are not due yet, or the 60ms task would be missing below.
    runner.waitIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The shutdown's guarantee: stop() waits for the running task, drops what
// has not started, and refuses later posts.
TEST(TaskRunner, StopWaitsForTheRunningTaskAndDropsTheRest) {
    TaskRunner runner;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    std::atomic<bool> laterRan{false};
    runner.post([&] {
        started.set_value();
        std::this_thread::sleep_for(100ms);
        finished.store(true);
    });
    // One task waits behind the running one and the next is an hour away, so both kinds of
    // unstarted task are covered.
    runner.post([&] { laterRan.store(true); });
    runner.postAt(TaskRunner::Clock::now() + 1h, [&] { laterRan.store(true); });
    // Without this wait stop() could come before the first task starts and drop it, leaving
    // finished false.
    started.get_future().wait();
    runner.stop();
    EXPECT_TRUE(finished.load()) << "stop returned while a task still ran";
    EXPECT_FALSE(laterRan.load());
    EXPECT_FALSE(runner.post([&] { laterRan.store(true); }));
    runner.waitIdle(); // returns at once once stopped
}

} // namespace
} // namespace morvia
