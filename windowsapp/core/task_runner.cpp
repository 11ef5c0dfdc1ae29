/*
 * Holds tasks in a map ordered by due time and runs them on one thread. postAt inserts a task and
 * wakes that thread; run sleeps until the earliest task is due, then executes it with the mutex
 * released, so a task may post further ones. The stopped flag, set under the same mutex, ends both
 * posting and the loop.
 */
#include "core/task_runner.h"

#include <exception>

namespace morvia {

bool TaskRunner::postAt(Clock::time_point when, std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
        queue_.emplace(when, std::move(task)); // after earlier tasks of the same time
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
    return true;
}

void TaskRunner::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        queue_.clear();
        // Taking the thread out under the lock lets the join happen without it; run needs the
        // mutex to see the flag and return.
        thread = std::move(thread_);
    }
    wake_.notify_one();
    idle_.notify_all();
    if (thread.joinable()) thread.join();
}

void TaskRunner::waitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return stopped_ || (queue_.empty() && !running_); });
}

void TaskRunner::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopped_) return;
        if (queue_.empty()) {
            idle_.notify_all();
            wake_.wait(lock);
            continue;
        }
        // This is a copy because the wait below releases the mutex, and stop may clear the queue
        // meanwhile.
        const auto due = queue_.begin()->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            // The queue is looked at afresh after every wake-up, as an earlier task may have been
            // posted or the wake-up may be spurious.
            continue;
        }
        auto task = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        running_ = true;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task's failure is its own; the queue goes on.
        }
        lock.lock();
        running_ = false;
    }
}

} // namespace morvia
