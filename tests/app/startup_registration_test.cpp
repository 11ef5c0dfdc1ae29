// The sign-in start entry: the Run key under Wine, XDG autostart on Linux.
#include <gtest/gtest.h>

#include "app/startup_registration.h"
#include "platform/paths.h"
#include "platform/startup_entry.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/win_text.h"
#endif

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

#ifdef _WIN32
// Windows reads the Run value back with the C runtime's rules: every root
// must come back whole, also one that ends in a backslash.
TEST(StartupEntryForm, TheRootParsesBack) {
    auto entries = platform::openStartupEntries(platform::StartupAccess::createForUpdate).value();
    const std::string exe = "C:\\Program Files\\Morvia Community\\morvia-community.exe";
    for (const std::string root : {"C:\\Users\\J\u00f6rg\\Morvia\\", "D:\\", "C:\\Program Files\\Morvia",
                                   "C:\\\u65e5\u672c\\a b\\\\", "C:\\plain"}) {
        const std::string stored = entries->storedForm(exe, root);
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(platform::toWide(stored)->c_str(), &count);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i) args.push_back(platform::fromWide(argv[i]));
        LocalFree(argv);
        EXPECT_EQ(args, (std::vector<std::string>{exe, "--hidden", root})) << stored;
    }
}
#endif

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
