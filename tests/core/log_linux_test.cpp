/*
 * Checks that a local timestamp ends in Z at offset zero and in a signed offset elsewhere, by
 * setting TZ in a scope and calling tzset() after each change.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "core/log.h"
#include "support/test_support.h"

namespace morvia {
namespace {

TEST(Log, LocalTimeUsesZOnlyAtZeroOffset) {
    const std::regex zulu(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
    const std::regex plusOne(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+01:00$)");
    {
        test::EnvOverride tz("TZ", "UTC0");
        tzset();
        EXPECT_TRUE(std::regex_match(localTimestamp(), zulu)) << localTimestamp();
    }
    {
        // POSIX counts TZ offsets westward, so -1 here comes out as +01:00.
        test::EnvOverride tz("TZ", "XXX-1"); // one hour east of UTC, no daylight saving
        tzset();
        EXPECT_TRUE(std::regex_match(localTimestamp(), plusOne)) << localTimestamp();
    }
    // Both overrides are out of scope here, so the C library stops using the last zone it cached.
    tzset();
}

} // namespace
} // namespace morvia
