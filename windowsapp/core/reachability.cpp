#include "core/reachability.h"

#include <algorithm>
#include <string>

#include "core/log.h"

namespace morvia {

void Reachability::failed(Clock::time_point now, std::string_view reason) {
    bool first = false;
    {
        std::lock_guard lock(mu_);
        if (!failing_) {
            failing_ = true;
            first = true;
            firstFailure_ = now;
        } else if (!dueNow_ && now < nextAttempt_) {
            // Another loop's attempt from before the wait ran out: the
            // backoff has already counted this moment.
            return;
        }
        lastDelay_ = lastDelay_ == Clock::duration::zero() ? kFirstRetryDelay
                                                           : std::min(lastDelay_ * 2, kLongestRetryDelay);
        nextAttempt_ = now + lastDelay_;
        dueNow_ = false;
    }
    if (first) logf("site unreachable: {}", reason);
}

bool Reachability::reached(Clock::time_point now) {
    Clock::duration away{};
    {
        std::lock_guard lock(mu_);
        if (!failing_) return false;
        failing_ = false;
        lastDelay_ = Clock::duration::zero();
        dueNow_ = false;
        away = std::max(now - firstFailure_, Clock::duration::zero());
    }
    logf("site reachable again after {} s", std::chrono::duration_cast<std::chrono::seconds>(away).count());
    return true;
}

std::optional<Reachability::Clock::duration> Reachability::retryDelay(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    if (!failing_) return std::nullopt;
    if (dueNow_) return Clock::duration::zero();
    return std::max(nextAttempt_ - now, Clock::duration::zero());
}

void Reachability::retryNow() {
    std::lock_guard lock(mu_);
    lastDelay_ = Clock::duration::zero();
    dueNow_ = true;
}

bool Reachability::unreachable() const {
    std::lock_guard lock(mu_);
    return failing_;
}

} // namespace morvia
