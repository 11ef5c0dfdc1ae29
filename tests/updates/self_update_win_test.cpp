// Windows: the site's own feed is the Windows one (the kinds of copy the
// setup installs are tests/e2e/windows_update_test.cpp's).
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "updates/self_update.h"

namespace morvia {
namespace {

TEST(UpdateDecisionWin, TheSitesFeedIsTheWindowsOne) {
    test::EnvOverride site{"MORVIA_PUBLIC_BASE_URL", "https://site.example"};
    EXPECT_EQ(updateFeedAddress(Policies{}), "https://site.example/desktop/updates/windows-x64.json");
}

} // namespace
} // namespace morvia
