// The user32 window system on a real Win32 window (under Wine inside Xvfb):
// the window hook's close and command paths, placement calls, and the icon.
#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>


#include "platform/files/paths.h"
#include "platform/window/native_window.h"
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

TEST(User32Window, HookClosePlacementAndIcon) {
    test::ControllerFixture fx;
    appController& c = fx.controller();
    HWND window = createTestWindow();
    ASSERT_NE(window, nullptr) << "CreateWindowExW failed: " << GetLastError();
    auto& ws = platform::nativeWindowSystem();
    const auto handle = reinterpret_cast<uintptr_t>(window);

    c.setWindowHandle(handle);
    EXPECT_EQ(c.hwnd.load(), handle) << "a top-level window is its own root";
    ASSERT_TRUE(c.installWindowHook());
    EXPECT_EQ(c.oldWndProc.load(), reinterpret_cast<uintptr_t>(&classProcedure));

    c.showWindowDirect();
    EXPECT_TRUE(ws.isVisible(handle));
    // WM_CLOSE before quit: hidden, not destroyed, and the window's own
    // procedure never sees it.
    EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(ws.isVisible(handle));
    EXPECT_TRUE(c.windowHidden.load());
    EXPECT_TRUE(classProcedureMessages().empty());

    // Identifiers outside the table reach the window's own procedure.
    SendMessageW(window, WM_COMMAND, 2039, 0);
    SendMessageW(window, WM_COMMAND, 2056, 0); // hide: handled, not passed on
    ASSERT_EQ(classProcedureMessages().size(), 1u);
    EXPECT_EQ(classProcedureMessages()[0], static_cast<UINT>(WM_COMMAND));

    // Placement through MoveWindow and GetWindowRect; the nudge ends where it began.
    c.showWindowDirect();
    ASSERT_TRUE(ws.move(handle, {20, 30, 700, 500}, platform::Repaint::no));
    c.nudgeWindowSize(handle);
    const auto rect = ws.windowRectOf(handle);
    ASSERT_TRUE(rect.has_value());
    EXPECT_EQ(*rect, (windowRect{20, 30, 720, 530}));
    EXPECT_TRUE(ws.workArea().has_value());

    // The icon: the ICO wrapping the shipped PNG loads and is set.
    std::filesystem::create_directories(c.repoRoot / "media");
    std::filesystem::copy_file(test::sourceDir() / "demo-site" / "media" / "style2.png",
                               c.repoRoot / "media" / "style2.png");
    c.applyWindowIconDirect();
    EXPECT_EQ(fx.logText().find("window icon"), std::string::npos) << fx.logText();
    EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);

    // After quit has begun, WM_CLOSE goes on to the window's own procedure.
    c.allowClose.store(true);
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(classProcedureMessages().back(), static_cast<UINT>(WM_CLOSE));
    EXPECT_FALSE(IsWindow(window)) << "DefWindowProcW destroyed it";
    c.tasks.waitIdle();
}

} // namespace
} // namespace morvia
