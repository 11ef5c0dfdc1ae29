// Whether this copy updates itself: the reasons in the order they are
// decided, on folders laid out as the kinds of copy are; and where the feed
// is read. The kinds each OS tells apart by its own means are in
// self_update_linux_test.cpp and, for Windows, in
// tests/e2e/windows_update_test.cpp (copies the setup installed).
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "updates/self_update.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

TEST(UpdateDecision, APolicyThenADevelopmentBuildThenTheKindOfCopy) {
    test::TempDir folder;
    test::writeText(folder / "build" / "CMakeCache.txt", "");
    const fs::path developed = folder / "build" / "windowsapp" / "morvia-community";
    const fs::path loose = folder / "loose" / "morvia-community";
    struct Case {
        const char* what;
        std::optional<bool> autoUpdate;
        fs::path executable;
        const char* why;
    };
    const Case cases[] = {
        {"policy off", false, loose, "a policy turned them off"},
        {"policy off beats a development build", false, developed, "a policy turned them off"},
        {"policy on does not make a build updatable", true, developed, "a development build"},
        {"no policy, a build", std::nullopt, developed, "a development build"},
        {"no policy, not installed", std::nullopt, loose, "not an installed copy"},
        {"policy on, not installed", true, loose, "not an installed copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Policies policies;
        policies.autoUpdate = c.autoUpdate;
        const UpdateDecision decision = decideUpdates(policies, c.executable);
        EXPECT_FALSE(decision.updates);
        EXPECT_EQ(decision.why, c.why);
    }
}

// The policy's feed wins over the site's own (whose name is the OS's: in
// self_update_linux_test.cpp and self_update_win_test.cpp); without a
// site address the client may use (https only) there is none.
TEST(UpdateDecision, TheFeedIsThePolicysElseTheSitesOwn) {
    test::EnvOverride site{"MORVIA_PUBLIC_BASE_URL", "https://site.example/"};
    Policies policies;
    policies.updateFeed = "https://feeds.example/client.json";
    EXPECT_EQ(updateFeedAddress(policies), "https://feeds.example/client.json");
    policies.updateFeed.reset();
    EXPECT_TRUE(updateFeedAddress(policies).starts_with("https://site.example/desktop/updates/"))
        << updateFeedAddress(policies);
    test::EnvOverride plain{"MORVIA_PUBLIC_BASE_URL", "http://site.example"};
    EXPECT_EQ(updateFeedAddress(policies), "");
}

// A site address fixed at start (the policy's) gives the feed whatever the
// environment says.
TEST(UpdateDecision, TheSitesFeedIsOnTheFixedSiteAddress) {
    test::EnvOverride site{"MORVIA_PUBLIC_BASE_URL", "https://elsewhere.example"};
    const SiteAddress fixed{"https://site.example"};
    EXPECT_TRUE(updateFeedAddress(Policies{}, fixed).starts_with("https://site.example/desktop/updates/"))
        << updateFeedAddress(Policies{}, fixed);
    EXPECT_TRUE(updateFeedAddress(Policies{}).starts_with("https://elsewhere.example/desktop/updates/"));
}

} // namespace
} // namespace morvia
