// A token bucket: at most `burst` events at once, then one more each time
// `interval` passes. For what a page may ask of the client again and again
// (notifications, raising the window, log lines, opening other programs).
//
// Threading: any thread; the bucket guards itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace morvia {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    RateLimit(size_t burst, Clock::duration interval) : burst_(burst), interval_(interval), tokens_(burst) {}

    // Takes one event's token; false (nothing taken) when the bucket is
    // empty. `now` never goes back in practice; an earlier one refills nothing.
    bool tryTake(Clock::time_point now = Clock::now());

    // True once for each run of refusals: the first refusal after a taken
    // token (so a caller logs one line per flood, not one per event).
    bool firstRefusalOfRun();

private:
    std::mutex mu_;
    const size_t burst_;
    const Clock::duration interval_;
    size_t tokens_;                 // guarded by mu_
    Clock::time_point refilled_{};  // guarded by mu_
    bool refusing_ = false;         // guarded by mu_
    bool reported_ = false;         // guarded by mu_
};

} // namespace morvia
