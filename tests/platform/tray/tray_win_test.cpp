// The Windows notification-area icon with a recording shell32 table: what
// the tray hands Shell_NotifyIconW, and its hidden window driven the way the
// shell and the user drive it (callback messages, "TaskbarCreated", the
// popup menu picked with the keyboard).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files/paths.h"
#include "platform/tray/tray.h"
#include "platform/win/shell32_win.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

// One recorded Shell_NotifyIconW call. The structure is copied because the caller's pointer need
// not outlive the call.
struct Call {
    DWORD message;
    NOTIFYICONDATAW data;
};

// What the tray asked of the shell; NIM_ADD fails while `taskbarMissing`.
struct Recorder {
    // Guards `calls`, which is filled on whichever thread the tray calls the shell from and read
    // on the test's thread. Everything here is static because the shell32 table holds a plain
    // function pointer.
    static inline std::mutex mu;
    static inline std::condition_variable changed;
    static inline std::vector<Call> calls;
    static inline std::atomic<bool> taskbarMissing{false};

    // Stands in for Shell_NotifyIconW. Refused calls are recorded as well, so finding a NIM_ADD
    // does not mean that the icon was added.
    static BOOL WINAPI notifyIcon(DWORD message, PNOTIFYICONDATAW data) {
        std::lock_guard lock(mu);
        calls.push_back({message, *data});
        changed.notify_all();
        return message == NIM_ADD && taskbarMissing.load() ? FALSE : TRUE;
    }
    // Waits until a call satisfies `pred`; its copy.
    template <typename Pred>
    static std::optional<Call> waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
        // The search starts at the oldest call each time, so calls made before the wait count too,
        // and the predicate must tell a new call from earlier ones of the same kind. It runs with
        // `mu` held and must not call count() or waitFor(). On timeout the result is empty.
        std::unique_lock lock(mu);
        std::optional<Call> found;
        changed.wait_for(lock, limit, [&] {
            for (const auto& c : calls) {
                if (pred(c)) {
                    found = c;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    static size_t count(DWORD message) {
        std::lock_guard lock(mu);
        size_t n = 0;
        for (const auto& c : calls) n += c.message == message;
        return n;
    }
};

// Fixture that puts the recorder in place before a tray starts and keeps it there until the tray
// has ended.
class Tray : public testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(Recorder::mu);
            Recorder::calls.clear();
        }
        // The recorder's state is static, so a test that stopped early could otherwise leave the
        // flag set for the next one.
        Recorder::taskbarMissing = false;
        previous_ = platform::shell32::swapTable({&Recorder::notifyIcon});
    }
    void TearDown() override {
        // The tray has to end before the table is swapped back, or its last calls would go past
        // the recorder. A test that already called quit() is not disturbed by a second one.
        if (tray) tray->quit();
        platform::shell32::swapTable(previous_);
    }
    void start() {
        // Both handlers capture the fixture, which is one more reason for TearDown to end the
        // tray.
        auto started = platform::startTray({[this] { ready.store(true); }, [this] { ++exits; }});
        ASSERT_TRUE(started) << started.error().message();
        tray = *started;
        // Waits at most 200 times 10 ms, about two seconds.
        for (int i = 0; i < 200 && !ready; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(ready) << "the ready handler ran";
    }
    static auto isAdd() {
        return [](const Call& c) { return c.message == NIM_ADD; };
    }
    HWND trayWindow() {
        auto add = Recorder::waitFor(isAdd());
        return add ? add->data.hWnd : nullptr;
    }
    // The tray picks its own message number. Reading it from the recorded NIM_ADD lets the tests
    // send what the shell would send.
    UINT callbackMessage() {
        auto add = Recorder::waitFor(isAdd());
        return add ? add->data.uCallbackMessage : 0;
    }

    std::shared_ptr<platform::Tray> tray;
    std::atomic<bool> ready{false};
    std::atomic<int> exits{0};
    platform::shell32::Table previous_;
};

TEST_F(Tray, TheIconIsAddedChangedAndRemoved) {
    start();
    auto add = Recorder::waitFor(isAdd());
    ASSERT_TRUE(add);
    EXPECT_EQ(add->data.uFlags & (NIF_MESSAGE | NIF_ICON), UINT(NIF_MESSAGE | NIF_ICON));
    EXPECT_NE(add->data.hIcon, nullptr) << "the application icon until one is set";
    EXPECT_NE(add->data.hWnd, nullptr);
    EXPECT_TRUE(IsWindow(add->data.hWnd));
    EXPECT_FALSE(IsWindowVisible(add->data.hWnd));
    // A message-only window would have another parent here and would miss broadcast messages.
    EXPECT_EQ(GetAncestor(add->data.hWnd, GA_PARENT), GetDesktopWindow())
        << "a top-level window, so TaskbarCreated reaches it";
    // Version 4 changes how events arrive: the anchor point is in wParam, the event in the low
    // word of lParam and the icon's id in the high word. The tests below pack their messages that
    // way.
    auto version = Recorder::waitFor([](const Call& c) { return c.message == NIM_SETVERSION; });
    ASSERT_TRUE(version);
    EXPECT_EQ(version->data.uVersion, UINT(NOTIFYICON_VERSION_4));

    // Tooltips: UTF-8 in, UTF-16 out, cut to what szTip holds.
    struct TipCase {
        std::string text;
        std::wstring expected;
    };
    // szTip holds 128 units, one of them for the terminator. 125 letters and a surrogate pair make
    // exactly 127 and fit; 126 letters and the pair would need 128, so the pair is dropped and 126
    // remain.
    const std::vector<TipCase> tips{
        {"Mörvia Community 💬", L"Mörvia Community 💬"},
        {std::string(300, 'x'), std::wstring(127, L'x')},
        // A character outside the BMP takes two UTF-16 units: it fits whole
        // or is left out, never cut in half.
        {std::string(125, 'x') + "💬", std::wstring(125, L'x') + L"💬"},
        {std::string(126, 'x') + "💬", std::wstring(126, L'x')},
    };
    for (const auto& t : tips) {
        tray->setTooltip(t.text);
        auto modify = Recorder::waitFor([&](const Call& c) {
            return c.message == NIM_MODIFY && (c.data.uFlags & NIF_TIP) && c.data.szTip == t.expected;
        });
        EXPECT_TRUE(modify) << t.text.substr(0, 40);
    }

    // An icon file replaces the icon; a missing one is an error and changes nothing.
    test::TempDir dir;
    const auto ico = dir / "tray.ico";
    {
        // A one-image ICO: a 16x16 32-bit BMP entry.
        std::string bytes;
        auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
        auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
        // The pixels take 1024 bytes. A mask row of 16 bits is padded to 4 bytes, so the mask
        // takes 64, and with the 40-byte header the image is 1128 bytes long.
        const uint32_t pixels = 16 * 16 * 4, mask = 16 * 4, size = 40 + pixels + mask;
        // Directory header: reserved, type 1 for icons, one image.
        u16(0), u16(1), u16(1);
        bytes += char(16), bytes += char(16), bytes += char(0), bytes += char(0);
        // Planes, bit depth, image size and image offset. The offset is 22 because the 6-byte
        // header and this 16-byte entry come first.
        u16(1), u16(32), u32(size), u32(22);
        // The bitmap header gives the height as 32, twice the picture's, because in an icon it
        // counts the colour rows and the mask rows together.
        u32(40), u32(16), u32(32), u16(1), u16(32), u32(0), u32(pixels + mask), u32(0), u32(0), u32(0), u32(0);
        bytes.append(pixels, '\x7f');
        bytes.append(mask, '\0');
        test::writeText(ico, bytes);
    }
    const size_t modifies = Recorder::count(NIM_MODIFY);
    auto missing = tray->setIcon(platform::pathToUtf8(dir / "missing.ico"));
    EXPECT_FALSE(missing);
    EXPECT_EQ(Recorder::count(NIM_MODIFY), modifies);
    ASSERT_TRUE(tray->setIcon(platform::pathToUtf8(ico)));
    // Earlier modifications are still in the record; comparing with the first icon's handle
    // singles out the new one.
    auto changed = Recorder::waitFor([&](const Call& c) {
        return c.message == NIM_MODIFY && (c.data.uFlags & NIF_ICON) && c.data.hIcon != add->data.hIcon;
    });
    EXPECT_TRUE(changed);

    const HWND window = add->data.hWnd;
    tray->quit();
    auto removed = Recorder::waitFor([](const Call& c) { return c.message == NIM_DELETE; });
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->data.uID, add->data.uID);
    // Checked without waiting: when quit() returns, the exit handler has run and the window is
    // gone.
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(IsWindow(window));
    tray->quit();
    tray->setTooltip("after");
    EXPECT_EQ(exits.load(), 1) << "later calls do nothing";
    EXPECT_EQ(Recorder::count(NIM_DELETE), 1u);
}

TEST_F(Tray, TheIconComesBackWhenTheTaskbarDoes) {
    // A start at sign-in before Explorer is up: the add fails and is tried again.
    Recorder::taskbarMissing = true;
    // The flag must be set before this call, since the first add belongs to the start. The ready
    // handler is expected to run even though the shell refuses the icon.
    start();
    // The recorder holds its mutex until the answer is worked out, so once this call is seen it
    // has already been refused and the flag can be cleared.
    ASSERT_TRUE(Recorder::waitFor(isAdd()));
    Recorder::taskbarMissing = false;
    // The version request follows an add that worked, which a NIM_ADD in the record alone would
    // not prove. The limit is longer than usual to leave time for the retry.
    EXPECT_TRUE(Recorder::waitFor([](const Call& c) { return c.message == NIM_SETVERSION; }, 6s))
        << "added by the retry";
    const size_t adds = Recorder::count(NIM_ADD);

    // Explorer restarted: every top-level window hears "TaskbarCreated".
    tray->setTooltip("Morvia Community");
    // SendMessageW returns after the window has handled the message, so the new add can be counted
    // at once.
    SendMessageW(trayWindow(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_EQ(Recorder::count(NIM_ADD), adds + 1);
    // From here `calls` is read directly, so the lock is taken by hand. count() and trayWindow()
    // lock the same mutex and have to come before this line.
    std::lock_guard lock(Recorder::mu);
    // The last call is the version request after the add, and its structure still carries the
    // tooltip.
    EXPECT_STREQ(Recorder::calls.back().data.szTip, L"Morvia Community") << "added again as it was";
    EXPECT_EQ(Recorder::calls.back().message, DWORD(NIM_SETVERSION));
}

// The open popup menu of this process, or nullptr.
HWND openMenuWindow(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        HWND found = nullptr;
        // Menus have the system window class "#32768". Other programs' menus share it, hence the
        // process check. Returning FALSE ends the enumeration at the first match, so the result of
        // EnumWindows says nothing about success.
        EnumWindows(
            [](HWND w, LPARAM out) -> BOOL {
                wchar_t name[16] = {};
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                if (pid == GetCurrentProcessId() && GetClassNameW(w, name, 16) && wcscmp(name, L"#32768") == 0 &&
                    IsWindowVisible(w)) {
                    *reinterpret_cast<HWND*>(out) = w;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (found) return found;
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

TEST_F(Tray, ClicksReachTheirHandlersOnTheTraysThread) {
    start();
    const HWND window = trayWindow();
    const UINT callback = callbackMessage();
    ASSERT_TRUE(window);

    std::atomic<DWORD> leftThread{0};
    tray->setLeftClickHandler([&] { leftThread = GetCurrentThreadId(); });
    // The first event is a selection with the mouse, the second one with the keyboard.
    for (const WORD event : {WORD(NIN_SELECT), WORD(NIN_KEYSELECT)}) {
        leftThread = 0;
        // The anchor is at (10, 10) and the icon's id is 1. The call returns after the handler has
        // run, so the thread id can be read right away.
        SendMessageW(window, callback, MAKEWPARAM(10, 10), MAKELPARAM(event, 1));
        EXPECT_EQ(leftThread.load(), GetWindowThreadProcessId(window, nullptr)) << event;
        EXPECT_NE(leftThread.load(), GetCurrentThreadId());
    }

    std::atomic<int> shows{0}, quits{0};
    auto show = tray->addMenuItem("Show Morvia", "Show the Morvia window");
    tray->addMenuItem("Hide Morvia", "Hide the Morvia window");
    tray->addSeparator();
    auto quit = tray->addMenuItem("Quit Morvia", "Close Morvia completely");
    show->onClick([&] { ++shows; });
    // As the client's Quit does before its window exists: the tray ends
    // from inside the click.
    quit->onClick([&] {
        ++quits;
        tray->quit();
    });

    // Right click: the menu opens at the anchor; the keyboard picks an item.
    auto pick = [&](int downs) {
        // Posted, not sent: an open menu runs its own message loop, and a sent message would not
        // return until the menu had closed.
        PostMessageW(window, callback, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
        HWND menuWindow = openMenuWindow(5s);
        if (!menuWindow) return false;
        HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
        // Show, Hide, the separator and Quit; the separator counts, so Quit is at position 3.
        EXPECT_EQ(GetMenuItemCount(menu), 4);
        wchar_t text[64] = {};
        GetMenuStringW(menu, 3, text, 64, MF_BYPOSITION);
        EXPECT_STREQ(text, L"Quit Morvia");
        // Nothing is selected at first, so one Down reaches Show. Three go to Show, Hide and then
        // Quit, because the keyboard skips the separator.
        for (int i = 0; i < downs; ++i) PostMessageW(menuWindow, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menuWindow, WM_KEYDOWN, VK_RETURN, 0);
        // Waits until the menu is gone, so that the next pick cannot find the old window.
        for (int i = 0; i < 250 && IsWindowVisible(menuWindow); ++i) std::this_thread::sleep_for(20ms);
        return true;
    };
    ASSERT_TRUE(pick(1)) << "the popup menu opened";
    for (int i = 0; i < 100 && shows == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(shows.load(), 1);
    // Down past the separator to the last item.
    ASSERT_TRUE(pick(3)) << "the popup menu opened again";
    // quit() was called on the tray's own thread, which cannot wait for its own end, so the test
    // polls for the exit.
    for (int i = 0; i < 250 && exits == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(quits.load(), 1);
    EXPECT_EQ(exits.load(), 1) << "the tray ended after the click returned";
    EXPECT_EQ(Recorder::count(NIM_DELETE), 1u);
    tray->quit(); // from here: joins the ended thread, no second exit
    EXPECT_EQ(exits.load(), 1);
    show->click();
    EXPECT_EQ(shows.load(), 1) << "items are closed";
}

// The balloon carries title, text and the large icon; the user's click on
// it reaches the handler on the tray's thread, once. The check item's mark
// changes only through setChecked.
TEST_F(Tray, BalloonClicksAndCheckMarks) {
    start();
    const HWND window = trayWindow();
    const UINT callback = callbackMessage();
    ASSERT_TRUE(window);

    std::atomic<int> clicks{0};
    ASSERT_TRUE(tray->notify("Video call", "Grace wants to talk in Lobby", [&] { ++clicks; }));
    auto balloon = Recorder::waitFor([](const Call& c) { return c.message == NIM_MODIFY && (c.data.uFlags & NIF_INFO); });
    ASSERT_TRUE(balloon);
    EXPECT_STREQ(balloon->data.szInfoTitle, L"Video call");
    EXPECT_STREQ(balloon->data.szInfo, L"Grace wants to talk in Lobby");
    EXPECT_EQ(balloon->data.dwInfoFlags, DWORD(NIIF_USER | NIIF_LARGE_ICON));
    EXPECT_EQ(balloon->data.hWnd, window);
    SendMessageW(window, callback, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    SendMessageW(window, callback, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    EXPECT_EQ(clicks.load(), 1) << "one click per balloon";
    // Cut to the fields (63 and 255 units with the terminator), never inside
    // a surrogate pair.
    ASSERT_TRUE(tray->notify(std::string(62, 't') + "💬", std::string(254, 'x') + "💬 more", [&] { ++clicks; }));
    // The first balloon is still in the record; its title starts with "V", this one's with "t".
    balloon = Recorder::waitFor([](const Call& c) {
        return c.message == NIM_MODIFY && (c.data.uFlags & NIF_INFO) && c.data.szInfoTitle[0] == L't';
    });
    ASSERT_TRUE(balloon);
    // The title field has 64 units: 62 letters, the pair and the terminator would need 65. The
    // text field has 256, and 254 letters with the pair and the terminator need 257. The " more"
    // behind the dropped character must not move up into its place.
    EXPECT_EQ(std::wstring(balloon->data.szInfoTitle), std::wstring(62, L't'));
    EXPECT_EQ(std::wstring(balloon->data.szInfo), std::wstring(254, L'x'));
    SendMessageW(window, callback, 0, MAKELPARAM(NIN_BALLOONTIMEOUT, 1));
    SendMessageW(window, callback, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    EXPECT_EQ(clicks.load(), 1) << "a balloon that timed out has no click left";

    auto item = tray->addCheckItem("Start at sign-in", "", true);
    std::atomic<int> toggles{0};
    item->onClick([&] { ++toggles; });
    HMENU menu = nullptr;
    // Gives 1 for checked, 0 for unchecked and -1 if the menu could not be read. The menu is
    // opened once to learn its handle, which the later calls reuse.
    const auto state = [&] {
        // The menu is the tray's own; its first (only) item is ours.
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STATE;
        if (!menu) {
            PostMessageW(window, callback, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
            HWND menuWindow = openMenuWindow(5s);
            if (!menuWindow) return -1;
            menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
            // Escape closes the menu without picking an item, so the click handler stays silent.
            PostMessageW(menuWindow, WM_KEYDOWN, VK_ESCAPE, 0);
            for (int i = 0; i < 250 && IsWindowVisible(menuWindow); ++i) std::this_thread::sleep_for(20ms);
        }
        if (!GetMenuItemInfoW(menu, 0, TRUE, &info)) return -1;
        return (info.fState & MFS_CHECKED) ? 1 : 0;
    };
    EXPECT_EQ(state(), 1);
    tray->setChecked(item, false);
    EXPECT_EQ(state(), 0);
    tray->setChecked(item, true);
    EXPECT_EQ(state(), 1);
    EXPECT_EQ(toggles.load(), 0) << "setting the mark is not a click";
}

// The 32-bit pixels of an icon's colour bitmap (B,G,R,A, top row first).
struct IconPixels {
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
    // Does no range check: x and y must lie inside the picture, and an empty result has no valid
    // position.
    const uint8_t* at(int x, int y) const { return &bgra[(static_cast<size_t>(y) * width + x) * 4]; }
};

IconPixels readIcon(HICON icon) {
    IconPixels out;
    ICONINFO info{};
    // A failure gives a picture of size 0 by 0, which the caller's check on the width catches.
    if (!GetIconInfo(icon, &info)) return out;
    BITMAP bm{};
    if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm)) {
        BITMAPINFO bi{};
        // The negative height asks for the top row first, the order at() relies on.
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), bm.bmWidth, -bm.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        std::vector<uint8_t> bits(static_cast<size_t>(bm.bmWidth) * bm.bmHeight * 4);
        HDC dc = GetDC(nullptr);
        // GetDIBits returns the number of rows it copied; with fewer than the full height the
        // result stays empty.
        if (GetDIBits(dc, info.hbmColor, 0, bm.bmHeight, bits.data(), &bi, DIB_RGB_COLORS) == bm.bmHeight) {
            out = {bm.bmWidth, bm.bmHeight, std::move(bits)};
        }
        ReleaseDC(nullptr, dc);
    }
    // GetIconInfo hands out new bitmaps that belong to the caller. Deleting them leaves the icon
    // itself intact.
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return out;
}

// The attention badge swaps in a copy of the icon with a red dot, and
// taking it off brings the very same icon back.
TEST_F(Tray, TheBadgeIsPaintedOverTheIconAndTakenOff) {
    start();
    auto add = Recorder::waitFor(isAdd());
    ASSERT_TRUE(add);
    const HICON plain = add->data.hIcon;
    tray->setAttention(true);
    auto badged = Recorder::waitFor([&](const Call& c) {
        return c.message == NIM_MODIFY && (c.data.uFlags & NIF_ICON) && c.data.hIcon != plain;
    });
    ASSERT_TRUE(badged);
    const IconPixels before = readIcon(plain), after = readIcon(badged->data.hIcon);
    ASSERT_GT(after.width, 8);
    ASSERT_EQ(after.width, before.width);
    ASSERT_EQ(after.height, before.height);
    const int w = after.width, h = after.height;
    // The dot's centre lies at 78 percent of each side: for a 32-pixel icon, 32 * 78 / 100 gives
    // 24. The bytes are B, G, R, A, so index 2 is red.
    const uint8_t* dot = after.at(w * 78 / 100, h * 78 / 100);
    EXPECT_GT(dot[2], 200);
    EXPECT_LT(dot[1], 60);
    EXPECT_LT(dot[0], 60);
    EXPECT_EQ(dot[3], 255);
    // Compares the three colour bytes of one pixel in the upper-left quarter, away from the dot;
    // alpha is left out.
    EXPECT_TRUE(std::equal(before.at(w / 4, h / 4), before.at(w / 4, h / 4) + 3, after.at(w / 4, h / 4)))
        << "the rest of the picture is the icon's";

    const size_t modifies = Recorder::count(NIM_MODIFY);
    tray->setAttention(true);
    EXPECT_EQ(Recorder::count(NIM_MODIFY), modifies) << "already badged";
    tray->setAttention(false);
    auto back = Recorder::waitFor([&](const Call& c) {
        // The handle itself must match, so the plain icon has to stay alive while the badged copy
        // is shown.
        return c.message == NIM_MODIFY && (c.data.uFlags & NIF_ICON) && c.data.hIcon == plain;
    });
    EXPECT_TRUE(back);
}

} // namespace
} // namespace morvia
