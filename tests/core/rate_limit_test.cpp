#include <gtest/gtest.h>

#include "core/rate_limit.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

// A burst is allowed, then one event per interval; a flood is reported once.
TEST(RateLimit, ABurstThenOnePerIntervalAndOneReportPerFlood) {
    RateLimit limit(3, 1s);
    const auto t0 = RateLimit::Clock::time_point{} + 100s;
    EXPECT_TRUE(limit.tryTake(t0));
    EXPECT_TRUE(limit.tryTake(t0));
    EXPECT_TRUE(limit.tryTake(t0));
    EXPECT_FALSE(limit.firstRefusalOfRun()) << "nothing was refused yet";
    EXPECT_FALSE(limit.tryTake(t0 + 999ms));
    EXPECT_TRUE(limit.firstRefusalOfRun());
    EXPECT_FALSE(limit.tryTake(t0 + 999ms));
    EXPECT_FALSE(limit.firstRefusalOfRun()) << "one report per flood";
    EXPECT_TRUE(limit.tryTake(t0 + 1s));
    EXPECT_FALSE(limit.tryTake(t0 + 1500ms));
    EXPECT_TRUE(limit.firstRefusalOfRun()) << "a new flood after a taken token";
    // A long pause refills up to the burst, never beyond.
    const auto later = t0 + 1h;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.tryTake(later)) << i;
    EXPECT_FALSE(limit.tryTake(later));
}

} // namespace
} // namespace morvia
