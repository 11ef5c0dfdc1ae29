// Whether the site can be reached, as the client's background requests (the
// incoming poll and the presence heartbeat) find it, and how long they wait
// before trying again while it cannot.
//
// A run of "could not reach" failures starts with one log line
// "site unreachable: <reason>"; attempts then wait 2 s, doubling up to 60 s,
// instead of their own interval. The first attempt that reaches the site
// ends the run with one line "site reachable again after N s" (whole
// seconds since the run's first failure), and the loops go back to their own
// cadence. Only failures to reach the site count: an answer of any kind
// (a refused session, a reply that does not parse) means it was reached.
//
// Several loops share one tracker: an attempt that fails before the
// backoff's next attempt was due (another loop's attempt of the same moment)
// does not double the wait again, so the schedule is the same whether one
// loop or several run.
//
// Time is given by the caller (`now`), so the schedule can be checked
// without waiting. Threading: any thread; the tracker guards itself and
// logs outside its lock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

namespace morvia {

class Reachability {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kFirstRetryDelay = std::chrono::seconds(2);
    static constexpr Clock::duration kLongestRetryDelay = std::chrono::seconds(60);

    // An attempt could not reach the site; `reason` is its error text (what
    // may be logged: no session or secret).
    void failed(Clock::time_point now, std::string_view reason);
    // An attempt reached the site. True when it ended a run of failures
    // (the site is back: what waited for it may go on).
    bool reached(Clock::time_point now);

    // How long a loop waits before its next attempt: nothing while the site
    // is reachable (the loop keeps its own interval); during a run of
    // failures, the time left until the backoff's next attempt (zero when
    // it is due).
    std::optional<Clock::duration> retryDelay(Clock::time_point now) const;

    // "Check now" (the machine woke, the network changed): the next attempt
    // is due at once and the doubling starts again from 2 s. The run itself
    // goes on, so its end is still counted from its first failure.
    void retryNow();

    bool unreachable() const;

private:
    mutable std::mutex mu_;
    bool failing_ = false;             // guarded by mu_
    Clock::time_point firstFailure_{}; // guarded by mu_
    Clock::time_point nextAttempt_{};  // guarded by mu_
    Clock::duration lastDelay_{};      // guarded by mu_; zero: the doubling starts over
    bool dueNow_ = false;              // guarded by mu_; set by retryNow until the next failure
};

} // namespace morvia
