// The Linux kinds of copy: the package's under /usr is kept current by the
// package manager, a `make install` copy (its folder holds
// install-manifest.txt) would be by a Linux setup, which is not published;
// a policy or a development build is said first either way. The site's
// own feed is the Linux one.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "updates/self_update.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

TEST(UpdateDecisionLinux, ThePackagesCopyAndAMakeInstallCopyKeepTheirVersion) {
    test::TempDir folder;
    const fs::path installed = folder / "prefix" / "lib" / "morvia-community" / "morvia-community";
    test::writeText(installed.parent_path() / "install-manifest.txt", "prefix " + folder.path().string() + "\n");
    const fs::path developed = folder / "build" / "windowsapp" / "morvia-community";
    test::writeText(folder / "build" / "CMakeCache.txt", "");
    test::writeText(developed.parent_path() / "install-manifest.txt", "");
    struct Case {
        std::optional<bool> autoUpdate;
        fs::path executable;
        const char* why;
    };
    const Case cases[] = {
        {std::nullopt, "/usr/bin/morvia-community", "installed by the system's package manager"},
        {true, "/usr/lib/morvia-community/morvia-community", "installed by the system's package manager"},
        {std::nullopt, installed, "no Linux setup is published to update a make install copy with"},
        {true, installed, "no Linux setup is published to update a make install copy with"},
        {false, installed, "a policy turned them off"},
        {std::nullopt, developed, "a development build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.string());
        Policies policies;
        policies.autoUpdate = c.autoUpdate;
        const UpdateDecision decision = decideUpdates(policies, c.executable);
        EXPECT_FALSE(decision.updates);
        EXPECT_EQ(decision.why, c.why);
    }
}

TEST(UpdateDecisionLinux, TheSitesFeedIsTheLinuxOne) {
    test::EnvOverride site{"MORVIA_PUBLIC_BASE_URL", "https://site.example"};
    EXPECT_EQ(updateFeedAddress(Policies{}), "https://site.example/desktop/updates/linux-x64.json");
}

} // namespace
} // namespace morvia
