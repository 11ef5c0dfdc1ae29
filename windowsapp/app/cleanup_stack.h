// The releases of a start-up: each acquisition pushes what undoes it, and
// the stack runs them in reverse order when it goes out of scope, whatever
// the reason, so an early end releases exactly what exists.
//
// Threading: used by the start-up on the UI thread; runNow() may also be
// called from the session-end handler, on that same thread.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace morvia {

class CleanupStack {
public:
    // `first` (may be null) runs before every pushed step.
    explicit CleanupStack(std::function<void()> first) : first_(std::move(first)) {}
    CleanupStack(const CleanupStack&) = delete;
    CleanupStack& operator=(const CleanupStack&) = delete;
    ~CleanupStack() { runNow(); }
    void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
    // Runs every step now, as the destructor would; the destructor then
    // has nothing left to do.
    void runNow() {
        if (auto first = std::exchange(first_, nullptr)) first();
        while (!steps_.empty()) {
            auto step = std::move(steps_.back());
            steps_.pop_back();
            step();
        }
    }

private:
    std::function<void()> first_;
    std::vector<std::function<void()>> steps_;
};

} // namespace morvia
