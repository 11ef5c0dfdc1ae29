// The tray's uninstall flow with stand-in boxes and launcher: what a "Yes"
// starts and then removes, what "No" or an uninstaller that is missing or
// does not start leaves alone, and the two late arrivals it
// must survive: "Quit" chosen while its question is open, and a session
// answer arriving after the settings were removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/uninstall.h"
#include "credentials/session_cookie.h"
#include "shell/shell_window.h"
#include "support/test_support.h"

namespace morvia {
namespace {

struct Uninstall : testing::Test, test::SettingsHome {
    ShellWindow shell{c, fx.client().tasks, fx.client().questions};
    std::vector<std::string> trace;
    bool answer = true;
    Result<std::filesystem::path> uninstaller = std::filesystem::path("/opt/morvia/morvia-uninstall");
    UninstallFacilities f;

    void SetUp() override {
        ASSERT_TRUE(c.loadSettings());
        ASSERT_TRUE(c.updateTenantSelection("north"));
        setSavedSession(c, "s1");
        ASSERT_TRUE(std::filesystem::exists(settingsDir() / "chat.settings"));
        f.confirm = [this](uintptr_t, std::string_view title, std::string_view) {
            trace.push_back("ask " + std::string(title));
            return answer;
        };
        f.inform = [this](uintptr_t, std::string_view title, std::string_view) {
            trace.push_back("tell " + std::string(title));
        };
        f.removeStartupRegistration = [this] { trace.push_back("remove startup entry"); };
        f.findUninstaller = [this] { return uninstaller; };
        f.launch = [this](const std::filesystem::path& p) -> Status {
            trace.push_back("launch " + p.filename().string());
            return {};
        };
    }
    bool settingsFileExists() const { return std::filesystem::exists(settingsDir() / "chat.settings"); }
};

TEST_F(Uninstall, YesStartsTheUninstallerThenRemovesEverythingAndQuits) {
    runUninstallFlow(c, shell, f);
    EXPECT_EQ(trace, (std::vector<std::string>{"ask Uninstall Morvia", "launch morvia-uninstall",
                                               "remove startup entry"}));
    EXPECT_FALSE(settingsFileExists());
    EXPECT_TRUE(shell.quitting());
}

// "No", no uninstaller in this copy (a package manager's install) and an
// uninstaller that cannot be started all leave the user's sessions,
// settings and sign-in entry, and the client keeps running.
TEST_F(Uninstall, NothingIsRemovedUnlessTheUninstallerStarted) {
    struct Case {
        const char* name;
        bool answer;
        Result<std::filesystem::path> uninstaller;
        Status launched;
        std::vector<std::string> trace;
        const char* logged;
    };
    const Case cases[] = {
        {"no", false, std::filesystem::path("/opt/morvia/morvia-uninstall"), {}, {"ask Uninstall Morvia"}, nullptr},
        {"missing", true, std::unexpected(Error("uninstaller not found next to /usr/lib/morvia-community")), {},
         {"ask Uninstall Morvia", "tell Uninstall unavailable"},
         "tray uninstall unavailable: uninstaller not found next to /usr/lib/morvia-community"},
        {"not started", true, std::filesystem::path("/opt/morvia/morvia-uninstall"),
         std::unexpected(Error("cannot write the script")),
         {"ask Uninstall Morvia", "launch morvia-uninstall", "tell Uninstall failed"},
         "tray uninstall launch failed: cannot write the script"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        trace.clear();
        answer = k.answer;
        uninstaller = k.uninstaller;
        f.launch = [&](const std::filesystem::path& p) -> Status {
            trace.push_back("launch " + p.filename().string());
            return k.launched;
        };
        runUninstallFlow(c, shell, f);
        EXPECT_EQ(trace, k.trace);
        if (k.logged) EXPECT_NE(fx.logText().find(k.logged), std::string::npos) << fx.logText();
        EXPECT_TRUE(settingsFileExists());
        EXPECT_EQ(savedSession(c), "s1");
        EXPECT_FALSE(shell.quitting()) << "the client keeps running";
    }
}

// "Quit" while the question is open: the user's later "Yes" must not remove
// the settings or start the uninstaller underneath the shutdown.
TEST_F(Uninstall, QuitWhileTheQuestionIsOpenCancelsTheUninstall) {
    std::promise<void> asked;
    std::promise<void> answered;
    f.confirm = [&](uintptr_t, std::string_view, std::string_view) {
        asked.set_value();
        answered.get_future().wait();
        return true; // "Yes", after the quit
    };
    ASSERT_TRUE(fx.client().tasks.post([this] { runUninstallFlow(c, shell, f); }));
    asked.get_future().wait();
    shell.quit();
    answered.set_value();
    fx.client().tasks.stop(); // what the shutdown does: waits for the flow
    EXPECT_TRUE(trace.empty()) << trace.front();
    EXPECT_TRUE(settingsFileExists());
    EXPECT_EQ(savedSession(c), "s1");
}

// After the settings were removed, an answer that sets the session (the
// proxy stores it before the page sees it) writes nothing, also not later.
TEST_F(Uninstall, ALateSessionAnswerDoesNotWriteTheSettingsAgain) {
    runUninstallFlow(c, shell, f);
    ASSERT_FALSE(settingsFileExists());
    captureSessionFromResponse(c, {std::string(kSessionCookieName) + "=s2; Path=/; HttpOnly"}, "north");
    setSavedSession(c, "s3");
    EXPECT_FALSE(c.updateTenantSelection("south")) << "a community switch cannot write the file either";
    EXPECT_FALSE(settingsFileExists());
    EXPECT_EQ(savedSessionFor(c, "north"), "");
}

} // namespace
} // namespace morvia
