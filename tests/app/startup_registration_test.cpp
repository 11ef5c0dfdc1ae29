// The sign-in start entry: the Run key under Wine, XDG autostart on Linux.
#include <gtest/gtest.h>

#include "app/startup_registration.h"
#include "platform/paths.h"
#include "platform/startup_entry.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

struct StartupRegistration : testing::Test, test::SettingsHome {
    test::TempDir install;
    fs::path exe = install / "Morvia Community.exe";

    void SetUp() override {
        c.repoRoot = install / "app root";
        removeStartupRegistration(); // a clean slate in the (Wine) registry
    }
    std::string stored() {
        auto entries = platform::openStartupEntries(platform::StartupAccess::createForUpdate).value();
        return entries->readCurrent().value_or("<none>");
    }
    size_t lines(std::string_view text) const { return test::countOccurrences(fx.logText(), text); }
};

TEST_F(StartupRegistration, WrittenOnceCorrectedWhenMovedRemovedOnUninstall) {
    const size_t removedBefore = lines("] startup registration removed\n");
    ensureStartupRegistration(c, exe);
    const std::string first = stored();
#ifdef _WIN32
    EXPECT_EQ(first, "\"" + platform::pathToUtf8(exe) + "\" --hidden \"" + platform::pathToUtf8(c.repoRoot) + "\"");
#else
    EXPECT_NE(first.find("\nExec=\"" + exe.string() + "\" --hidden \"" + c.repoRoot.string() + "\"\n"),
              std::string::npos)
        << first;
#endif
    EXPECT_EQ(lines("] startup registration updated\n"), 1u);

    ensureStartupRegistration(c, exe);
    EXPECT_EQ(lines("] startup registration updated\n"), 1u) << "an entry that is already right is left alone";

    c.repoRoot = install / "moved root";
    ensureStartupRegistration(c, exe);
    EXPECT_EQ(lines("] startup registration updated\n"), 2u);
    EXPECT_NE(stored(), first);

    removeStartupRegistration();
    EXPECT_EQ(stored(), "<none>");
    removeStartupRegistration();
    EXPECT_EQ(lines("] startup registration removed\n"), removedBefore + 2) << "also when there was nothing to remove";
}

TEST_F(StartupRegistration, DevelopmentRunsLeaveTheEntryAlone) {
    test::writeText(install / "build" / "CMakeCache.txt", "");
    const fs::path devExe = install / "build" / "windowsapp" / "morvia-community";
    EXPECT_TRUE(isDevelopmentBuild(devExe));
    EXPECT_FALSE(isDevelopmentBuild(exe));
    ensureStartupRegistration(c, devExe);
    EXPECT_EQ(stored(), "<none>");
    EXPECT_EQ(fx.logText().find("startup registration updated"), std::string::npos);
}

#ifndef _WIN32
TEST_F(StartupRegistration, PathsCannotExpandInTheDesktopEntry) {
    const fs::path odd = install / "100% \"$HOME\" `x` \\.bin";
    ensureStartupRegistration(c, odd);
    EXPECT_NE(stored().find("Exec=\"" + (install / "100%% \\\"\\$HOME\\\" \\`x\\` \\\\.bin").string() + "\" --hidden"),
              std::string::npos)
        << stored();
}
#endif

} // namespace
} // namespace morvia
