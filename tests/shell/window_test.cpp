// The shell's window logic against stand-ins for the window system and the
// web view: visibility and toggling, layout refreshes and nudges, the window
// events and their commands, the incoming reveal and the icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/files/paths.h"
#include "platform/window/native_window.h"
#include "shell/window.h"
#include "shell/window_placement.h"
#include "support/shell_fixture.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;
using test::FakeTray;
using test::kWindow;
using test::Shell;

TEST_F(Shell, ShowRestoresOrShowsThenForegroundsAndClearsHidden) {
    withWindow();
    shell.lastLayoutNudgeMillis.store(INT64_MAX / 2); // keep nudges out of the call list
    struct Case {
        bool minimized;
        const char* firstCall;
    };
    for (const Case k : {Case{true, "restore"}, Case{false, "show"}}) {
        ws.minimized = k.minimized;
        ws.visible = false;
        shell.windowHidden.store(true);
        shell.showWindowDirect();
        EXPECT_EQ(ws.takeCalls(), (std::vector<std::string>{k.firstCall, "foreground"}));
        EXPECT_FALSE(shell.windowHidden.load());
    }
    shell.hideWindowDirect();
    EXPECT_EQ(ws.takeCalls(), std::vector<std::string>{"hide"});
    EXPECT_TRUE(shell.windowHidden.load());
    settle();
}

TEST_F(Shell, WithoutHandleNothingHappens) {
    withView();
    shell.showWindowDirect();
    shell.hideWindowDirect();
    shell.applyInitialWindowBounds();
    shell.applyWindowIconDirect();
    EXPECT_TRUE(ws.takeCalls().empty());
    EXPECT_TRUE(ws.icons.empty());
    EXPECT_FALSE(std::filesystem::exists(c.repoRoot / "windowsapp" / "style2.ico")) << "no icon file without a window";
    EXPECT_FALSE(shell.windowHidden.load());
}

TEST_F(Shell, ToggleLooksOnlyAtTheHiddenFlag) {
    withWindow();
    shell.lastLayoutNudgeMillis.store(INT64_MAX / 2);
    // Minimised by the user: the flag is clear, so a toggle hides...
    ws.minimized = true;
    shell.toggleWindow();
    EXPECT_EQ(ws.takeCalls(), std::vector<std::string>{"hide"}) << "no web view: direct form on this thread";
    // ...and the next one restores and brings it forward.
    shell.toggleWindow();
    EXPECT_EQ(ws.takeCalls(), (std::vector<std::string>{"restore", "foreground"}));

    // With a web view the work is queued for the UI thread, in order.
    withView();
    shell.toggleWindow();
    shell.showWindow();
    EXPECT_TRUE(ws.takeCalls().empty());
    view->runQueued();
    EXPECT_EQ(ws.takeCalls(), (std::vector<std::string>{"hide", "show", "foreground"}));
    settle();
}

TEST_F(Shell, InitialBoundsComeFromTheWorkArea) {
    withWindow();
    shell.applyInitialWindowBounds();
    ASSERT_EQ(ws.moves.size(), 1u);
    EXPECT_EQ(ws.moves[0], (windowBounds{288, 104, 1344, 832}));
    ws.area.reset(); // the work area cannot be read
    EXPECT_EQ(shell.recommendedWindowBounds(), (windowBounds{219, 98, 1022, 784}));
}

TEST_F(Shell, RefreshNudgesAtMostEvery900Milliseconds) {
    withWindow();
    withView();
    shell.refreshLayout();
    EXPECT_EQ(ws.takeCalls(), (std::vector<std::string>{"move", "move+paint"})) << "the first refresh nudges";
    EXPECT_EQ(ws.moves[0], (windowBounds{100, 100, 1001, 700}));
    EXPECT_EQ(ws.moves[1], (windowBounds{100, 100, 1000, 700})) << "back to its size";
    // 500 ms later: no nudge. 900 ms after the nudge: another.
    shell.lastLayoutNudgeMillis.store(shell.lastLayoutNudgeMillis.load() - 500);
    shell.refreshLayout();
    EXPECT_TRUE(ws.takeCalls().empty());
    shell.lastLayoutNudgeMillis.store(shell.lastLayoutNudgeMillis.load() - 400);
    shell.refreshLayout();
    EXPECT_EQ(ws.takeCalls().size(), 2u);
    // Every refresh queues the page's resize script.
    EXPECT_EQ(view->runQueued(), 3u);
    ASSERT_EQ(view->evaluated.size(), 3u);
    EXPECT_NE(view->evaluated[0].find("new Event(\"resize\")"), std::string::npos);
}

TEST_F(Shell, HiddenOrTinyWindowsAreNotNudgedButThePageStillRefreshes) {
    withWindow();
    withView();
    ws.visible = false;
    shell.refreshLayout();
    ws.visible = true;
    ws.rect = {0, 0, 1, 500};
    shell.lastLayoutNudgeMillis.store(0);
    shell.refreshLayout();
    EXPECT_TRUE(ws.takeCalls().empty());
    EXPECT_EQ(view->runQueued(), 2u);
}

TEST_F(Shell, ScheduledRefreshesRunOncePerDelay) {
    withView();
    shell.scheduleLayoutRefresh({0ms, 120ms, 420ms, 900ms});
    settle();
    EXPECT_EQ(view->runQueued(), 4u);
}

TEST_F(Shell, NothingIsQueuedOnAClosingView) {
    withWindow();
    withView();
    view->destroy();
    shell.runDesktopScript("window.location.reload();");
    shell.refreshLayout();
    shell.showWindow();
    shell.revealIncomingChat();
    EXPECT_EQ(view->queued(), 0u);
    EXPECT_TRUE(view->evaluated.empty());
}

TEST_F(Shell, SetWindowHandleResolvesTheTopLevelWindow) {
    ws.root = 0x99;
    shell.setWindowHandle(0x12);
    EXPECT_EQ(shell.hwnd.load(), 0x99u);
    ws.root = 0; // GetAncestor fails: the handle itself
    shell.setWindowHandle(0x12);
    EXPECT_EQ(shell.hwnd.load(), 0x12u);
    shell.setWindowHandle(0);
    EXPECT_EQ(shell.hwnd.load(), 0u);
}

TEST_F(Shell, InstallWindowHook) {
    EXPECT_EQ(shell.installWindowHook().error().message(), "window handle is not available");
    EXPECT_FALSE(ws.events);
    withWindow();
    ws.eventsResult = std::unexpected(Error("Access is denied."));
    EXPECT_EQ(shell.installWindowHook().error().message(), "Access is denied.");
    EXPECT_FALSE(ws.events);
    ws.eventsResult = {};
    ASSERT_TRUE(shell.installWindowHook());
    ASSERT_TRUE(ws.events);
    EXPECT_EQ(ws.eventsWindow, kWindow);
    EXPECT_TRUE(ws.events->closeRequested && ws.events->command && ws.events->activated) << "all three are the client's";
    // The window's shortcuts come from the command table, both keys of
    // Reload included.
    auto has = [&](std::string_view keys, uint32_t id) {
        return std::any_of(ws.keyCommands.begin(), ws.keyCommands.end(),
                           [&](const platform::KeyCommand& k) { return k.keys == keys && k.command == id; });
    };
    EXPECT_TRUE(has("<Control>w", 2056));
    EXPECT_TRUE(has("<Control>r", 2057));
    EXPECT_TRUE(has("F5", 2057));
    EXPECT_TRUE(has("<Alt>1", 2040));
}

// The window system's side (which messages, their words, the window's own
// procedure) is the backends': tests/platform/window/native_window_win_test.cpp.
TEST_F(Shell, WindowEventPaths) {
    withWindow();
    withView();
    ASSERT_TRUE(shell.installWindowHook());
    ASSERT_TRUE(ws.events);
    const platform::WindowEvents& events = *ws.events;
    shell.lastLayoutNudgeMillis.store(INT64_MAX / 2);

    // Identifiers just outside the table go on to the window's own handling.
    EXPECT_FALSE(events.command(2039));
    EXPECT_FALSE(events.command(2063));
    // 2040 opens /news.
    EXPECT_TRUE(events.command(2040));
    ASSERT_EQ(view->runQueued(), 1u);
    EXPECT_TRUE(view->evaluated.back().starts_with("(() => { "));
    EXPECT_NE(view->evaluated.back().find("\"/news\""), std::string::npos);
    EXPECT_NE(view->evaluated.back().find("var skipWhenCurrent = false;"), std::string::npos)
        << "a menu navigation always loads";
    // 2057 reloads; 2056 hides (queued).
    EXPECT_TRUE(events.command(2057));
    EXPECT_TRUE(events.command(2056));
    EXPECT_EQ(view->runQueued(), 2u);
    EXPECT_EQ(view->evaluated.back(), "(() => { window.location.reload(); })();");
    EXPECT_EQ(ws.takeCalls(), std::vector<std::string>{"hide"});

    // Close before quit hides; after quit the window closes as it would
    // without the client.
    EXPECT_TRUE(events.closeRequested());
    EXPECT_EQ(ws.takeCalls(), std::vector<std::string>{"hide"});
    EXPECT_TRUE(shell.windowHidden.load());
    shell.allowClose.store(true);
    EXPECT_FALSE(events.closeRequested());
    EXPECT_TRUE(ws.takeCalls().empty());
}

TEST_F(Shell, CommandsBeforeTheWebViewExistDoNothing) {
    for (uint32_t id = 2040; id <= 2057; ++id) EXPECT_TRUE(shell.handleNativeMenuCommand(id)) << id;
    EXPECT_FALSE(shell.handleNativeMenuCommand(2039));
    EXPECT_TRUE(ws.takeCalls().empty()) << "2055 and 2056 have no window handle either";
}

TEST_F(Shell, NeedsIncomingReveal) {
    struct Case {
        bool handle, hidden, visible, minimized, want;
    };
    const Case cases[] = {
        {false, false, true, false, false}, {false, true, true, false, true}, {true, true, true, false, true},
        {true, false, false, false, true},  {true, false, true, true, true},  {true, false, true, false, false},
    };
    for (const auto& k : cases) {
        {
            std::unique_lock lock(shell.mu);
            shell.hwnd = k.handle ? kWindow : 0;
        }
        shell.windowHidden.store(k.hidden);
        ws.visible = k.visible;
        ws.minimized = k.minimized;
        EXPECT_EQ(shell.needsIncomingReveal(), k.want)
            << k.handle << k.hidden << k.visible << k.minimized;
    }
}

// An incoming request is announced through the tray, titled by its kind;
// clicking the notification reveals the chat even with the window in sight.
TEST_F(Shell, AnnouncedRequestsRevealTheChatWhenClicked) {
    withWindow();
    withView();
    shell.lastLayoutNudgeMillis.store(INT64_MAX / 2);
    shell.announceIncoming("video_call", "Grace wants to talk in Lobby"); // no tray yet: nothing, no crash
    auto tray = std::make_shared<FakeTray>();
    {
        std::unique_lock lock(shell.mu);
        shell.tray = tray;
    }
    for (const auto& [kind, title] : std::vector<std::pair<std::string, std::string>>{
             {"chat", "Chat"}, {"audio_call", "Audio call"}, {"video_call", "Video call"},
             {"screen_share", "Screen share"}, {"", "Incoming request"}, {"<b>odd</b>", "Incoming request"}}) {
        EXPECT_EQ(incomingKindTitle(kind), title);
    }
    shell.announceIncoming("video_call", " Grace wants to talk in Lobby. "); // as the page's dialog says it
    shell.announceIncoming("video_call", "Grace wants to talk in Lobby");    // as the poll says it
    settle();
    // Notifications come from the caller, the badge from the background
    // tasks: each stream in its own order.
    const auto callsStartingWith = [&](std::vector<std::string> prefixes) {
        std::lock_guard lock(tray->mu);
        std::vector<std::string> found;
        for (const auto& call : tray->calls) {
            for (const auto& p : prefixes) {
                if (call.starts_with(p)) found.push_back(call);
            }
        }
        tray->calls.clear();
        return found;
    };
    const std::vector<std::string> badged{"attention on",
                                          "tooltip Morvia Community - Video call: Grace wants to talk in Lobby"};
    auto calls = callsStartingWith({"notify", "attention", "tooltip"});
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "notify Video call | Grace wants to talk in Lobby"), 2);
    std::erase(calls, "notify Video call | Grace wants to talk in Lobby");
    EXPECT_EQ(calls, (std::vector<std::string>{badged[0], badged[1], badged[0], badged[1]}));
    // The taskbar button carries the mark too, set on the UI thread.
    EXPECT_TRUE(ws.takeCalls().empty());
    view->runQueued();
    const std::string marked = "mark Unread: Video call: Grace wants to talk in Lobby";
    EXPECT_EQ(ws.takeCalls(), (std::vector<std::string>{marked, marked}));

    // Activation is the user seeing it: the badge goes once; the next
    // activation changes nothing (losing the activation is no event: see
    // native_window_win_test.cpp).
    EXPECT_TRUE(shell.incomingUnseen.load());
    ASSERT_TRUE(shell.installWindowHook());
    ASSERT_TRUE(ws.events);
    settle();
    EXPECT_TRUE(callsStartingWith({"attention", "tooltip"}).empty()) << "set, the events change nothing yet";
    ws.events->activated(); // by a click
    ws.events->activated();
    settle();
    EXPECT_EQ(callsStartingWith({"attention", "tooltip"}),
              (std::vector<std::string>{"attention off", "tooltip Morvia Community"}));
    EXPECT_FALSE(shell.incomingUnseen.load());
    view->runQueued();
    EXPECT_EQ(ws.takeCalls(), std::vector<std::string>{"mark off"});
    ASSERT_TRUE(tray->notificationClick);
    EXPECT_EQ(view->queued(), 0u);
    tray->notificationClick();
    ASSERT_EQ(view->queued(), 2u);
    view->runQueued();
    EXPECT_EQ(ws.takeCalls(), (std::vector<std::string>{"show", "foreground"}));
    // Where the system keeps the focus with another program, the taskbar
    // button flashes instead.
    ws.foreground = false;
    tray->notificationClick();
    view->runQueued();
    EXPECT_EQ(ws.takeCalls(), (std::vector<std::string>{"show", "foreground", "flash"}));
    bool chat = false;
    for (const auto& e : view->evaluated) chat = chat || e.find("\"/chat\"") != std::string::npos;
    EXPECT_TRUE(chat);
    settle();
}

// Hiding keeps where the window was; the next start puts it back there
// when it still fits a monitor, else at the default.
TEST_F(Shell, TheWindowComesBackWhereItWas) {
    withWindow();
    test::TempDir home;
    test::EnvOverride xdg("XDG_CONFIG_HOME", platform::pathToUtf8(home.path()));
    test::EnvOverride appData("AppData", platform::pathToUtf8(home.path()));
    ASSERT_TRUE(c.loadSettings());
    const auto settingsText = [&] { return test::readText(c.settingsPath); };
    ws.move(0, {300, 200, 1000, 700}, platform::Repaint::no);
    shell.hideWindowDirect();
    ASSERT_TRUE(c.settings.Window);
    EXPECT_EQ(*c.settings.Window, (savedWindowPlacement{300, 200, 1000, 700, false}));
    EXPECT_NE(settingsText().find("\"window\""), std::string::npos) << "kept in the file";
    const std::string written = settingsText();
    shell.showWindowDirect();
    shell.hideWindowDirect(); // unchanged: the file is not written again
    EXPECT_EQ(settingsText(), written);

    ws.move(0, {0, 0, 10, 10}, platform::Repaint::no);
    shell.applyInitialWindowBounds();
    EXPECT_EQ(ws.moves.back(), (windowBounds{300, 200, 1000, 700}));

    {
        std::lock_guard lock(ws.mu);
        ws.area = windowRect{0, 0, 1280, 800}; // a smaller monitor now
    }
    shell.applyInitialWindowBounds();
    EXPECT_EQ(ws.moves.back(), recommendedWindowBoundsFor({0, 0, 1280, 800}));

    ws.takeCalls();
    shell.hideWindowDirect(); // already hidden: nothing to keep
    EXPECT_EQ(c.settings.Window->width, 1000);
    settle();
}

TEST_F(Shell, RevealShowsThenOpensChatKeepingTheSlot) {
    withWindow();
    withView();
    shell.lastLayoutNudgeMillis.store(INT64_MAX / 2);
    shell.revealIncomingChat(); // visible, not minimised: nothing
    EXPECT_EQ(view->queued(), 0u);

    shell.hideWindowDirect();
    ws.takeCalls();
    shell.revealIncomingChat();
    ASSERT_EQ(view->queued(), 2u);
    view->runQueued();
    EXPECT_EQ(ws.takeCalls(), (std::vector<std::string>{"show", "foreground"})) << "restoration first";
    std::string script;
    for (const auto& e : view->evaluated) {
        if (e.find("\"/chat\"") != std::string::npos) script = e;
    }
    EXPECT_NE(script.find("\"/chat\""), std::string::npos);
    EXPECT_NE(script.find("var skipWhenCurrent = true;"), std::string::npos);
    EXPECT_NE(script.find("setTimeout(() => { "), std::string::npos);
    EXPECT_NE(script.find("}, 180);"), std::string::npos);
    settle();
}

TEST_F(Shell, WindowIcon) {
    withWindow();
    std::filesystem::create_directories(c.repoRoot / "media");
    // No PNG: logged, no icon set.
    shell.applyWindowIconDirect();
    EXPECT_NE(fx.logText().find("window icon preparation failed: could not read "), std::string::npos);
    EXPECT_TRUE(ws.icons.empty());

    std::filesystem::copy_file(test::sourceDir() / "demo-site" / "media" / "style2.png",
                               c.repoRoot / "media" / "style2.png");
    shell.applyWindowIconDirect();
    ASSERT_EQ(ws.icons.size(), 1u);
    EXPECT_EQ(ws.icons[0], c.repoRoot / "windowsapp" / "style2.ico");
    ws.iconResult = std::unexpected(Error("LoadImageW returned no icon"));
    shell.applyWindowIconDirect();
    EXPECT_NE(fx.logText().find("window icon load failed for " + platform::pathToUtf8(ws.icons[0])), std::string::npos);
    ws.iconResult = std::unexpected(Error("The file is not a valid icon.", Error::Kind::generic, 1813));
    shell.applyWindowIconDirect();
    EXPECT_NE(fx.logText().find("window icon load failed: The file is not a valid icon."), std::string::npos);
}

} // namespace
} // namespace morvia
