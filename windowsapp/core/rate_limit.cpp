/*
 * Refills the bucket from the time elapsed at each tryTake, so no timer is needed;
 * firstRefusalOfRun reads the flags that call leaves behind.
 */
#include "core/rate_limit.h"

namespace morvia {

bool RateLimit::tryTake(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (refilled_ == Clock::time_point{}) refilled_ = now;
    if (interval_.count() > 0 && now > refilled_) {
        const auto earned = static_cast<size_t>((now - refilled_) / interval_);
        if (earned > 0) {
            tokens_ = tokens_ + earned > burst_ ? burst_ : tokens_ + earned;
            // Advances by whole intervals only, so the remainder still counts: 25 s at a 10 s
            // interval earns two tokens and carries over 5 s.
            refilled_ += earned * interval_;
        }
    }
    if (tokens_ == 0) {
        refusing_ = true;
        return false;
    }
    --tokens_;
    refusing_ = false;
    reported_ = false;
    return true;
}

bool RateLimit::firstRefusalOfRun() {
    std::lock_guard lock(mu_);
    if (!refusing_ || reported_) return false;
    reported_ = true;
    return true;
}

} // namespace morvia
