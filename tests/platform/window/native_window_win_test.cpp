// The user32 window system on a real Win32 window (under Wine inside Xvfb):
// which messages become window events and what reaches the window's own
// procedure, the client's close and command paths, placement calls, and
// the icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <windows.h>


#include "platform/files/paths.h"
#include "platform/window/native_window.h"
#include "shell/shell_window.h"
#include "shell/window.h"
#include "state/controller.h"
#include "support/test_support.h"

namespace morvia {
namespace {

std::vector<UINT>& classProcedureMessages() {
    static std::vector<UINT> seen;
    return seen;
}

// The window's own procedure, which the hook must keep reachable.
LRESULT CALLBACK classProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE || message == WM_COMMAND) classProcedureMessages().push_back(message);
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND createTestWindow() {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = classProcedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"MorviaHookTest";
        return RegisterClassW(&wc) != 0;
    }();
    if (!registered) return nullptr;
    return CreateWindowExW(0, L"MorviaHookTest", L"Morvia Community", WS_OVERLAPPEDWINDOW, 10, 10, 800, 600,
                           nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Every monitor's work area, the primary's among them; a hidden window
// asked to maximise stays hidden and comes up maximised when shown.
TEST(User32Window, MonitorsAndMaximisingAHiddenWindow) {
    auto& ws = platform::nativeWindowSystem();
    const auto areas = ws.monitorWorkAreas();
    ASSERT_FALSE(areas.empty());
    const auto primary = ws.workArea();
    ASSERT_TRUE(primary);
    EXPECT_NE(std::find(areas.begin(), areas.end(), *primary), areas.end());

    HWND window = createTestWindow();
    ASSERT_NE(window, nullptr);
    const auto handle = reinterpret_cast<uintptr_t>(window);
    ws.maximize(handle);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_FALSE(IsZoomed(window));
    ws.show(handle, false);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_TRUE(IsZoomed(window));
    ws.show(handle, true); // once only
    ShowWindow(window, SW_RESTORE);
    ws.hide(handle);
    ws.show(handle, false);
    EXPECT_FALSE(IsZoomed(window));
    ws.maximize(handle); // visible: at once
    EXPECT_TRUE(IsZoomed(window));
    DestroyWindow(window);
}

// A window of its own class whose procedure records what reaches it.
struct Recorded {
    UINT message;
    WPARAM wParam;
    bool operator==(const Recorded&) const = default;
};
std::vector<Recorded>& ownProcedureMessages() {
    static std::vector<Recorded> seen;
    return seen;
}
constexpr UINT kOtherMessage = WM_APP + 1;
LRESULT CALLBACK recordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE || message == WM_COMMAND || message == WM_ACTIVATE || message == kOtherMessage) {
        ownProcedureMessages().push_back({message, wParam});
    }
    if (message == kOtherMessage) return 42;
    return DefWindowProcW(window, message, wParam, lParam);
}
HWND createRecordingWindow() {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = recordingProcedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"MorviaEventsTest";
        return RegisterClassW(&wc) != 0;
    }();
    if (!registered) return nullptr;
    return CreateWindowExW(0, L"MorviaEventsTest", L"Events", WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// Destroys the window at the end of the test, on every path out of it,
// before the state its events write to goes.
struct DestroyedAtEnd {
    HWND window;
    ~DestroyedAtEnd() {
        if (window && IsWindow(window)) DestroyWindow(window);
    }
};

// Events that write what they get to `seen` under `name`; command `taken`
// and, when closeTaken, the close request are theirs.
platform::WindowEvents recordingEvents(std::vector<std::string>& seen, std::string name, uint32_t taken,
                                       const bool& closeTaken) {
    platform::WindowEvents events;
    events.closeRequested = [&seen, name, &closeTaken] {
        seen.push_back(name + " close");
        return closeTaken;
    };
    events.command = [&seen, name, taken](uint32_t id) {
        seen.push_back(name + " command " + std::to_string(id));
        return id == taken;
    };
    events.activated = [&seen, name] { seen.push_back(name + " activated"); };
    return events;
}

TEST(User32Window, EventsTakeTheirMessagesAndTheRestReachesTheWindowsOwnProcedure) {
    auto& ws = platform::nativeWindowSystem();
    ownProcedureMessages().clear();
    HWND window = createRecordingWindow();
    ASSERT_NE(window, nullptr) << "CreateWindowExW failed: " << GetLastError();
    const auto handle = reinterpret_cast<uintptr_t>(window);
    std::vector<std::string> seen;
    bool closeTaken = true;
    const DestroyedAtEnd destroyWindow{window};
    ASSERT_TRUE(ws.setWindowEvents(handle, recordingEvents(seen, "first", 2040, closeTaken)));

    // Commands by the low word (an accelerator's high word is 1); a taken
    // one stops there, the others go on.
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(2040, 1), 0), 0);
    SendMessageW(window, WM_COMMAND, 2039, 0);
    // Activation by a click or otherwise is an event, losing it is not; the
    // window's own procedure sees every activation message. (The system may
    // add activations of its own: they are counted, not listed.)
    SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
    SendMessageW(window, WM_ACTIVATE, WA_CLICKACTIVE, 0);
    SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
    // A taken close request: the window stays, its procedure never sees it.
    EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(IsWindow(window));
    // Anything else goes on, with the window procedure's own result.
    EXPECT_EQ(SendMessageW(window, kOtherMessage, 5, 0), 42);
    const auto activations = std::erase(seen, "first activated");
    std::vector<Recorded> activationMessages;
    std::erase_if(ownProcedureMessages(), [&](const Recorded& r) {
        if (r.message != WM_ACTIVATE) return false;
        activationMessages.push_back(r);
        return true;
    });
    const auto inactive = std::count(activationMessages.begin(), activationMessages.end(), Recorded{WM_ACTIVATE, WA_INACTIVE});
    EXPECT_GE(inactive, 1);
    EXPECT_GE(activations, 2u);
    EXPECT_EQ(activations, activationMessages.size() - static_cast<size_t>(inactive));
    EXPECT_EQ(seen, (std::vector<std::string>{"first command 2040", "first command 2039", "first close"}));
    EXPECT_EQ(ownProcedureMessages(), (std::vector<Recorded>{{WM_COMMAND, 2039}, {kOtherMessage, 5}}));

    // New events replace the old ones; the window's own procedure is still
    // reached, once.
    seen.clear();
    ownProcedureMessages().clear();
    ASSERT_TRUE(ws.setWindowEvents(handle, recordingEvents(seen, "second", 0, closeTaken)));
    SendMessageW(window, WM_COMMAND, 2040, 0);
    EXPECT_EQ(seen, std::vector<std::string>{"second command 2040"});
    EXPECT_EQ(ownProcedureMessages(), (std::vector<Recorded>{{WM_COMMAND, 2040}}));

    // Each window has its own events; a close not taken destroys the window
    // as its own procedure would.
    HWND other = createRecordingWindow();
    ASSERT_NE(other, nullptr);
    std::vector<std::string> otherSeen;
    bool otherCloseTaken = false;
    const DestroyedAtEnd destroyOther{other};
    ASSERT_TRUE(ws.setWindowEvents(reinterpret_cast<uintptr_t>(other),
                                   recordingEvents(otherSeen, "other", 0, otherCloseTaken)));
    seen.clear();
    ownProcedureMessages().clear();
    SendMessageW(other, WM_CLOSE, 0, 0);
    EXPECT_EQ(otherSeen, std::vector<std::string>{"other close"});
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(ownProcedureMessages(), (std::vector<Recorded>{{WM_CLOSE, 0}}));
    EXPECT_FALSE(IsWindow(other));

    // A handle that is no window: the system's error, nothing kept.
    auto refused = ws.setWindowEvents(0x1234, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().osCode(), 0);
    EXPECT_TRUE(refused.error().message().starts_with("SetWindowLongPtrW")) << refused.error().message();
}

TEST(User32Window, HookClosePlacementAndIcon) {
    test::ControllerFixture fx;
    appController& c = fx.controller();
    ShellWindow shell(c, fx.client().tasks, fx.client().questions);
    HWND window = createTestWindow();
    ASSERT_NE(window, nullptr) << "CreateWindowExW failed: " << GetLastError();
    auto& ws = platform::nativeWindowSystem();
    const auto handle = reinterpret_cast<uintptr_t>(window);

    shell.setWindowHandle(handle);
    EXPECT_EQ(shell.hwnd.load(), handle) << "a top-level window is its own root";
    ASSERT_TRUE(shell.installWindowHook());

    shell.showWindowDirect();
    EXPECT_TRUE(ws.isVisible(handle));
    // WM_CLOSE before quit: hidden, not destroyed, and the window's own
    // procedure never sees it.
    EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(ws.isVisible(handle));
    EXPECT_TRUE(shell.windowHidden.load());
    EXPECT_TRUE(classProcedureMessages().empty());

    // Identifiers outside the table reach the window's own procedure, which
    // the subclassing kept.
    SendMessageW(window, WM_COMMAND, 2039, 0);
    SendMessageW(window, WM_COMMAND, 2056, 0); // hide: handled, not passed on
    ASSERT_EQ(classProcedureMessages().size(), 1u);
    EXPECT_EQ(classProcedureMessages()[0], static_cast<UINT>(WM_COMMAND));

    // Placement through MoveWindow and GetWindowRect; the nudge ends where it began.
    shell.showWindowDirect();
    ASSERT_TRUE(ws.move(handle, {20, 30, 700, 500}, platform::Repaint::no));
    shell.nudgeWindowSize(handle);
    const auto rect = ws.windowRectOf(handle);
    ASSERT_TRUE(rect.has_value());
    EXPECT_EQ(*rect, (windowRect{20, 30, 720, 530}));
    EXPECT_TRUE(ws.workArea().has_value());

    // The icon: the ICO wrapping the shipped PNG loads and is set.
    std::filesystem::create_directories(c.repoRoot / "media");
    std::filesystem::copy_file(test::sourceDir() / "demo-site" / "media" / "style2.png",
                               c.repoRoot / "media" / "style2.png");
    shell.applyWindowIconDirect();
    EXPECT_EQ(fx.logText().find("window icon"), std::string::npos) << fx.logText();
    EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);

    // After quit has begun, WM_CLOSE goes on to the window's own procedure.
    shell.allowClose.store(true);
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(classProcedureMessages().back(), static_cast<UINT>(WM_CLOSE));
    EXPECT_FALSE(IsWindow(window)) << "DefWindowProcW destroyed it";
    fx.client().tasks.waitIdle();
}

} // namespace
} // namespace morvia
