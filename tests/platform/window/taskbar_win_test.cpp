// The window's taskbar button under Wine, through a recording taskbar table
// (platform/win/taskbar_win.h): the unread mark and its clearing, the mark
// put back when Explorer announces the button again, and the flash.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/files/paths.h"
#include "platform/win/taskbar_win.h"
#include "platform/window/native_window.h"

namespace morvia {
namespace {

struct Call {
    std::string what; // "overlay" or "flash"
    HWND window;
    bool icon = false;        // overlay: an icon was given
    int iconSide = 0;         // its width in pixels
    std::string description;  // overlay: the accessible text
    DWORD flags = 0;          // flash
    UINT count = 0;
};
std::vector<Call>& calls() {
    static std::vector<Call> recorded;
    return recorded;
}

HRESULT recordOverlay(HWND window, HICON icon, LPCWSTR description) {
    Call c{"overlay", window, icon != nullptr};
    if (icon) {
        ICONINFO info{};
        if (GetIconInfo(icon, &info)) {
            BITMAP bm{};
            if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm)) c.iconSide = bm.bmWidth;
            if (info.hbmColor) DeleteObject(info.hbmColor);
            if (info.hbmMask) DeleteObject(info.hbmMask);
        }
    }
    if (description) c.description = platform::pathToUtf8(description);
    calls().push_back(c);
    return S_OK;
}

BOOL WINAPI recordFlash(PFLASHWINFO info) {
    Call c{"flash", info->hwnd};
    c.flags = info->dwFlags;
    c.count = info->uCount;
    calls().push_back(c);
    return TRUE;
}

struct Taskbar : testing::Test {
    platform::taskbar::Table previous;
    HWND window = nullptr;
    void SetUp() override {
        calls().clear();
        previous = platform::taskbar::swapTable({.setOverlayIcon = recordOverlay, .flashWindowEx = recordFlash});
        static const bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"MorviaTaskbarTest";
            return RegisterClassW(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        window = CreateWindowExW(0, L"MorviaTaskbarTest", L"Morvia Community", WS_OVERLAPPEDWINDOW, 10, 10, 400, 300,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window, nullptr);
        // The client's hook, through which the taskbar's announcement comes
        // (no events taken: every message goes on).
        ASSERT_TRUE(platform::nativeWindowSystem().setWindowEvents(handle(), {}));
    }
    void TearDown() override {
        platform::taskbar::swapTable(previous);
        if (window) DestroyWindow(window);
    }
    uintptr_t handle() const { return reinterpret_cast<uintptr_t>(window); }
    void explorerRestarted() const { SendMessageW(window, RegisterWindowMessageW(L"TaskbarButtonCreated"), 0, 0); }
};

TEST_F(Taskbar, TheMarkComesGoesAndIsPutBackWhenTheButtonIsMadeAgain) {
    auto& ws = platform::nativeWindowSystem();
    ws.setTaskbarMark(handle(), true, "Unread: Chat: Linus wants to talk in Kernel");
    explorerRestarted();
    ws.setTaskbarMark(handle(), false, "");
    explorerRestarted();
    ASSERT_EQ(calls().size(), 4u);
    const int small = std::max(16, GetSystemMetrics(SM_CXSMICON));
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls()[i].what, "overlay");
        EXPECT_EQ(calls()[i].window, window);
        EXPECT_TRUE(calls()[i].icon);
        EXPECT_EQ(calls()[i].iconSide, small) << "the small-icon size";
        EXPECT_EQ(calls()[i].description, "Unread: Chat: Linus wants to talk in Kernel");
    }
    for (int i : {2, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls()[i].what, "overlay");
        EXPECT_FALSE(calls()[i].icon) << "cleared, and still clear after the button is made again";
        EXPECT_EQ(calls()[i].description, "");
    }
}

TEST_F(Taskbar, TheButtonFlashesUntilTheWindowIsActivated) {
    platform::nativeWindowSystem().flashUntilActive(handle());
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].what, "flash");
    EXPECT_EQ(calls()[0].window, window);
    EXPECT_EQ(calls()[0].flags, static_cast<DWORD>(FLASHW_TRAY | FLASHW_TIMERNOFG));
    EXPECT_EQ(calls()[0].count, 0u);
}

} // namespace
} // namespace morvia
