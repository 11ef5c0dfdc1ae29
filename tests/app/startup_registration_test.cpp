// The sign-in start entry: the Run key under Wine, XDG autostart on Linux.
#include <gtest/gtest.h>

#include "app/startup_registration.h"
#include "platform/files/paths.h"
#include "platform/system/install_place.h"
#include "platform/system/startup_entry.h"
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

    // Turned off from the tray: the next start removes the entry instead.
    {
        std::unique_lock lock(c.settingsMu);
        c.settings.StartAtSignIn = false;
    }
    ensureStartupRegistration(c, exe);
    EXPECT_EQ(stored(), "<none>");
    EXPECT_EQ(lines("] startup registration removed: turned off\n"), 1u);
    {
        std::unique_lock lock(c.settingsMu);
        c.settings.StartAtSignIn = true;
    }
    ensureStartupRegistration(c, exe);
    EXPECT_NE(stored(), "<none>");

    removeStartupRegistration();
    EXPECT_EQ(stored(), "<none>");
    removeStartupRegistration();
    EXPECT_EQ(lines("] startup registration removed\n"), removedBefore + 2) << "also when there was nothing to remove";
}

TEST_F(StartupRegistration, DevelopmentRunsLeaveTheEntryAlone) {
    test::writeText(install / "build" / "CMakeCache.txt", "");
    const fs::path devExe = install / "build" / "windowsapp" / "morvia-community";
    EXPECT_TRUE(platform::isDevelopmentBuild(devExe));
    EXPECT_FALSE(platform::isDevelopmentBuild(exe));
    ensureStartupRegistration(c, devExe);
    EXPECT_EQ(stored(), "<none>");
    EXPECT_EQ(fx.logText().find("startup registration updated"), std::string::npos);
}

#ifndef _WIN32
// Every path the entry is written for must come back exactly through the
// desktop's own reader (GIO's GDesktopAppInfo, which autostart uses) and
// pass desktop-file-validate; a path that cannot is not written at all.
struct DesktopReader : StartupRegistration {
    // Runs `command` through the shell; its output (stdout and stderr) and exit status.
    static std::pair<std::string, int> run(const std::string& command) {
        std::string out;
        FILE* p = popen((command + " 2>&1").c_str(), "r");
        if (!p) return {"popen failed", -1};
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        return {out, pclose(p)};
    }
    static std::string shellQuote(const std::string& s) {
        std::string out = "'";
        for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return out + "'";
    }
};

TEST_F(DesktopReader, OddPathsStartExactlyThatProgramWithThatRoot) {
    for (const std::string name : {"plain", "sp ace", "100%", "%u %f", "q\"uote", "ap'os", "back\\slash",
                                   "$HOME $(id)", "back`id`tick", "eq=ual", "semi;amp&|<>", "\u00fcn\u00ef ~#*?"}) {
        SCOPED_TRACE(name);
        const fs::path dir = install / name;
        const fs::path stub = dir / "morvia-community";
        const fs::path argvFile = install / "argv";
        fs::remove(argvFile);
        test::writeText(stub, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > " +
                                  shellQuote(argvFile.string() + ".part") + " && mv " +
                                  shellQuote(argvFile.string() + ".part") + " " + shellQuote(argvFile.string()) + "\n");
        fs::permissions(stub, fs::perms::owner_all);
        c.repoRoot = dir / ("root " + name);
        ensureStartupRegistration(c, stub);
        const std::string entry = stored();
        ASSERT_NE(entry, "<none>");
        const fs::path entryFile = install / "entry.desktop";
        test::writeText(entryFile, entry);

        const auto [complaints, validateStatus] = run("desktop-file-validate --no-hints " + shellQuote(entryFile.string()));
        EXPECT_EQ(validateStatus, 0);
        EXPECT_EQ(complaints, "") << entry;

        const auto [launch, launchStatus] = run("/usr/bin/python3 " + shellQuote((test::sourceDir() / "tests/install/gio_launch.py").string()) +
                                                " " + shellQuote(entryFile.string()) + " " + shellQuote(argvFile.string()));
        ASSERT_EQ(launchStatus, 0) << launch << entry;
        std::vector<std::string> argv;
        const std::string got = test::readText(argvFile);
        for (size_t pos = 0, end; (end = got.find('\0', pos)) != std::string::npos; pos = end + 1) {
            argv.push_back(got.substr(pos, end - pos));
        }
        EXPECT_EQ(argv, (std::vector<std::string>{stub.string(), "--hidden", c.repoRoot.string()})) << entry;
    }
}

TEST_F(DesktopReader, UnwritablePathsAreLoggedAndNotRegistered) {
    for (const auto& [exe, root] : std::vector<std::pair<fs::path, fs::path>>{
             {install / "new\nline" / "morvia-community", install / "root"},
             {install / "ok" / "morvia-community", install / "tab\troot"},
             {install / "50%=half" / "morvia-community", install / "root"},
             {install / "bad\xff" / "morvia-community", install / "root"}}) {
        SCOPED_TRACE(exe.string() + " " + root.string());
        const size_t failedBefore = lines("startup registration failed: ");
        c.repoRoot = root;
        ensureStartupRegistration(c, exe);
        EXPECT_EQ(stored(), "<none>");
        EXPECT_EQ(lines("startup registration failed: "), failedBefore + 1) << fx.logText();
    }
}
#endif

} // namespace
} // namespace morvia
