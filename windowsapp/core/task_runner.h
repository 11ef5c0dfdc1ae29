// A queue of background tasks run one at a time, in time order, on a thread
// of the runner's own, for work that must not run on the caller's thread
// and must not outlive the shutdown. The client owns two (app/client.h):
// `tasks` for short background work (layout refreshes, presence pings, the
// tray's items, the local server's exit check) and `questions` for the
// boxes a page asks for; the updater has one of its own.
//
// Threading: post from any thread. stop() from any thread but the runner's
// own; it drops tasks that have not started, waits for a running one and
// joins the thread, so nothing the tasks reach may go away before it returns.
// The thread starts with the first task, so an unused runner costs nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace morvia {

class TaskRunner {
public:
    using Clock = std::chrono::steady_clock;

    TaskRunner() = default;
    ~TaskRunner() { stop(); }
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Runs `task` at `when` (at once for a time already past); tasks due at
    // the same time run in the order they were posted. False, and the task
    // is dropped, once the runner has stopped. A task that throws is ended
    // there; the runner goes on.
    bool postAt(Clock::time_point when, std::function<void()> task);
    bool post(std::function<void()> task) { return postAt(Clock::now(), std::move(task)); }

    void stop();

    // Blocks until no task is queued or running (tasks posted meanwhile
    // included); returns at once once stopped. Not from a task.
    void waitIdle();

private:
    void run();

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::multimap<Clock::time_point, std::function<void()>> queue_;
    std::thread thread_;
    bool stopped_ = false;
    bool running_ = false; // a task is executing
};

} // namespace morvia
