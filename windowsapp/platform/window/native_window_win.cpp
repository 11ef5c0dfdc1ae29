#include "platform/window/native_window.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/tray/tray_badge.h"
#include "platform/win/taskbar_win.h"
#include "platform/win/user32_win.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"
#include "platform/window/key_commands_win.h"

namespace morvia::platform {
namespace {

HWND asHwnd(uintptr_t window) { return reinterpret_cast<HWND>(window); }

// Explorer's word that a window's taskbar button exists (again): taskbar
// calls made before it are lost.
UINT taskbarButtonCreatedMessage() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarButtonCreated");
    return message;
}

void reapplyTaskbarMark(uintptr_t window);

// A window subclassed by setWindowEvents: the procedure it had before
// (oldWndProc; 0 when the system reported none) and the client's events.
// Never changed once made: a new set of events is a new Hook.
struct Hook {
    uintptr_t oldWndProc = 0;
    WindowEvents events;
};

// The hooked windows. The lock is held only to find or replace a Hook, never
// while an event runs: events nest (a message box's modal loop inside a
// command) and may set new events. Never destroyed: a window may get its
// last messages while the process's static objects are being destroyed.
struct Hooks {
    std::mutex mu;
    std::map<HWND, std::shared_ptr<const Hook>> byWindow; // guarded by mu
};
Hooks& hooks() {
    static Hooks* const hooked = new Hooks;
    return *hooked;
}

std::shared_ptr<const Hook> hookOf(HWND window) {
    auto& h = hooks();
    std::lock_guard lock(h.mu);
    auto it = h.byWindow.find(window);
    return it == h.byWindow.end() ? nullptr : it->second;
}

LRESULT defaultProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using DefFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
    auto def = user32::get<DefFn>("DefWindowProcW");
    return def ? def(window, message, wParam, lParam) : 0;
}

// What the client's events make of one message: its result when they took
// it, nullopt when it goes on to the window's own procedure.
std::optional<LRESULT> deliver(const WindowEvents& events, UINT message, WPARAM wParam) {
    switch (message) {
    case WM_COMMAND:
        // The low word is the identifier; the high word says a menu (0) or
        // an accelerator (1) sent it.
        if (events.command && events.command(LOWORD(wParam))) return 0;
        break;
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE && events.activated) events.activated();
        break;
    case WM_CLOSE:
        if (events.closeRequested && events.closeRequested()) return 0; // hidden, not destroyed
        break;
    default: break;
    }
    return std::nullopt;
}

// The procedure of every hooked window (the Windows name of the client's
// window procedure). UI thread: Windows calls it on the window's thread.
LRESULT CALLBACK pellmarWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != 0 && message == taskbarButtonCreatedMessage()) reapplyTaskbarMark(reinterpret_cast<uintptr_t>(window));
    // Held for the whole message: the events may be replaced meanwhile.
    const std::shared_ptr<const Hook> hook = hookOf(window);
    if (!hook) return defaultProcedure(window, message, wParam, lParam);
    if (auto result = deliver(hook->events, message, wParam)) return *result;
    LRESULT result = 0;
    if (hook->oldWndProc != 0) {
        auto call = user32::get<LRESULT(WINAPI*)(WNDPROC, HWND, UINT, WPARAM, LPARAM)>("CallWindowProcW");
        result = call ? call(reinterpret_cast<WNDPROC>(hook->oldWndProc), window, message, wParam, lParam) : 0;
    } else {
        result = defaultProcedure(window, message, wParam, lParam);
    }
    if (message == WM_NCDESTROY) {
        // The window's last message: its events, and what they hold, go.
        auto& h = hooks();
        std::lock_guard lock(h.mu);
        h.byWindow.erase(window);
    }
    return result;
}

class User32WindowSystem final : public NativeWindowSystem {
public:
    bool isVisible(uintptr_t window) override {
        auto fn = user32::get<BOOL(WINAPI*)(HWND)>("IsWindowVisible");
        return fn && window != 0 && fn(asHwnd(window)) != FALSE;
    }
    bool isMinimized(uintptr_t window) override {
        auto fn = user32::get<BOOL(WINAPI*)(HWND)>("IsIconic");
        return fn && window != 0 && fn(asHwnd(window)) != FALSE;
    }
    bool isMaximized(uintptr_t window) override {
        auto fn = user32::get<BOOL(WINAPI*)(HWND)>("IsZoomed");
        return fn && window != 0 && fn(asHwnd(window)) != FALSE;
    }
    // From another thread than the window's, showing, hiding and moving are
    // posted to the window's thread instead of waiting for it: a background
    // task must never wait for the UI thread, which may itself be waiting
    // for the background tasks to end (the shutdown does).
    void show(uintptr_t window, bool restore) override {
        uintptr_t pending = 0;
        {
            std::lock_guard lock(maximizeMu_);
            pending = std::exchange(maximizeOnShow_, 0);
        }
        if (pending != 0 && pending == window) return showAs(window, SW_SHOWMAXIMIZED);
        showAs(window, restore ? SW_RESTORE : SW_SHOW);
    }
    // A hidden window has no maximised state of its own: it is maximised
    // when it is next shown (SW_SHOWMAXIMIZED would show it now).
    void maximize(uintptr_t window) override {
        if (isVisible(window)) return showAs(window, SW_MAXIMIZE);
        std::lock_guard lock(maximizeMu_);
        maximizeOnShow_ = window;
    }
    std::vector<windowRect> monitorWorkAreas() override {
        using Enumerate = BOOL(WINAPI*)(HDC, LPCRECT, MONITORENUMPROC, LPARAM);
        auto enumerate = user32::get<Enumerate>("EnumDisplayMonitors");
        std::vector<windowRect> areas;
        if (enumerate) {
            enumerate(nullptr, nullptr, &User32WindowSystem::addMonitor, reinterpret_cast<LPARAM>(&areas));
        }
        if (areas.empty()) return NativeWindowSystem::monitorWorkAreas();
        return areas;
    }
    void hide(uintptr_t window) override { showAs(window, SW_HIDE); }
    void setForeground(uintptr_t window) override {
        if (auto fn = user32::get<BOOL(WINAPI*)(HWND)>("SetForegroundWindow")) fn(asHwnd(window));
    }
    bool move(uintptr_t window, const windowBounds& b, Repaint repaint) override {
        if (!ownThread(window)) {
            auto fn = user32::get<BOOL(WINAPI*)(HWND, HWND, int, int, int, int, UINT)>("SetWindowPos");
            const UINT flags =
                SWP_ASYNCWINDOWPOS | SWP_NOZORDER | SWP_NOACTIVATE | (repaint == Repaint::yes ? 0 : SWP_NOREDRAW);
            return fn && fn(asHwnd(window), nullptr, b.x, b.y, b.width, b.height, flags) != FALSE;
        }
        auto fn = user32::get<BOOL(WINAPI*)(HWND, int, int, int, int, BOOL)>("MoveWindow");
        return fn && fn(asHwnd(window), b.x, b.y, b.width, b.height, repaint == Repaint::yes ? TRUE : FALSE) != FALSE;
    }
    std::optional<windowRect> windowRectOf(uintptr_t window) override {
        auto fn = user32::get<BOOL(WINAPI*)(HWND, RECT*)>("GetWindowRect");
        RECT r{};
        if (!fn || fn(asHwnd(window), &r) == FALSE) return std::nullopt;
        return windowRect{r.left, r.top, r.right, r.bottom};
    }
    std::optional<windowRect> workArea() override {
        auto fn = user32::get<BOOL(WINAPI*)(UINT, UINT, PVOID, UINT)>("SystemParametersInfoW");
        RECT r{};
        if (!fn || fn(SPI_GETWORKAREA, 0, &r, 0) == FALSE) return std::nullopt;
        return windowRect{r.left, r.top, r.right, r.bottom};
    }
    uintptr_t rootAncestor(uintptr_t window) override {
        auto fn = user32::get<HWND(WINAPI*)(HWND, UINT)>("GetAncestor");
        return fn ? reinterpret_cast<uintptr_t>(fn(asHwnd(window), GA_ROOT)) : 0;
    }
    Status setWindowEvents(uintptr_t window, WindowEvents events) override {
        HWND w = asHwnd(window);
        // Held across the subclassing, which sends the window no message.
        auto& h = hooks();
        std::lock_guard lock(h.mu);
        auto& hooked = h.byWindow;
        if (auto it = hooked.find(w); it != hooked.end()) {
            // Subclassed already: only the events change (subclassing again
            // would make this procedure its own previous one).
            it->second = std::make_shared<const Hook>(Hook{it->second->oldWndProc, std::move(events)});
            return {};
        }
        auto fn = user32::get<LONG_PTR(WINAPI*)(HWND, int, LONG_PTR)>("SetWindowLongPtrW");
        if (!fn) return fail("SetWindowLongPtrW is not available");
        SetLastError(0);
        const LONG_PTR previous = fn(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&pellmarWindowProc));
        const DWORD last = GetLastError();
        if (previous == 0 && last != 0) return fail(win32Error("SetWindowLongPtrW", last));
        hooked[w] = std::make_shared<const Hook>(Hook{static_cast<uintptr_t>(previous), std::move(events)});
        return {};
    }
    void setKeyCommands(std::vector<KeyCommand> commands) override {
        // Kept for the web view host, which sees the keys first on Windows.
        std::lock_guard lock(keyCommandsMu_);
        keyCommands_ = std::move(commands);
    }
    std::vector<KeyCommand> keyCommands() {
        std::lock_guard lock(keyCommandsMu_);
        return keyCommands_;
    }
    Status setWindowIcon(uintptr_t window, const std::filesystem::path& icoFile) override {
        auto load = user32::get<HANDLE(WINAPI*)(HINSTANCE, LPCWSTR, UINT, int, int, UINT)>("LoadImageW");
        auto send = user32::get<LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>("SendMessageW");
        if (!load || !send) return fail("LoadImageW is not available");
        SetLastError(0);
        // The handle lives as long as the process; it is never destroyed.
        HANDLE icon = load(nullptr, icoFile.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
        if (icon == nullptr) {
            const DWORD last = GetLastError();
            if (last == 0) return fail(Error("LoadImageW returned no icon"));
            return fail(win32Error("LoadImageW", last));
        }
        if (ownThread(window)) {
            send(asHwnd(window), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
            send(asHwnd(window), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        } else {
            // Posted, not sent: see show().
            PostMessageW(asHwnd(window), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
            PostMessageW(asHwnd(window), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        }
        return {};
    }

    void setTaskbarMark(uintptr_t window, bool on, const std::string& description) override {
        {
            std::lock_guard lock(markMu_);
            mark_ = Mark{window, on, toWide(description).value_or(L"")};
        }
        applyTaskbarMark(window);
    }
    bool isForeground(uintptr_t window) override {
        auto fn = user32::get<HWND(WINAPI*)()>("GetForegroundWindow");
        return fn && window != 0 && fn() == asHwnd(window);
    }
    void flashUntilActive(uintptr_t window) override {
        auto flash = taskbar::table().flashWindowEx;
        if (!flash || window == 0) return;
        FLASHWINFO info{sizeof(FLASHWINFO), asHwnd(window), FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
        flash(&info);
    }
    // The mark as last asked for, given to the taskbar again.
    void applyTaskbarMark(uintptr_t window) {
        Mark mark;
        {
            std::lock_guard lock(markMu_);
            if (mark_.window != window) return;
            mark = mark_;
        }
        auto setOverlay = taskbar::table().setOverlayIcon;
        if (!setOverlay) return;
        // Fails before Explorer made the button; TaskbarButtonCreated comes then.
        (void)setOverlay(asHwnd(window), mark.on ? overlayIcon() : nullptr,
                         mark.on ? mark.description.c_str() : nullptr);
    }

private:
    struct Mark {
        uintptr_t window = 0;
        bool on = false;
        std::wstring description;
    };

    // The mark's picture at the small-icon size (16 px at 100 %, 32 at
    // 200 %), made once and kept for the process.
    HICON overlayIcon() {
        std::lock_guard lock(markMu_);
        if (overlay_) return overlay_;
        const int side = std::max(16, GetSystemMetrics(SM_CXSMICON));
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = side;
        bi.bmiHeader.biHeight = -side; // top row first
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP colour = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        const size_t stride = static_cast<size_t>(side) * 4;
        std::vector<uint8_t> mask(((side + 15) / 16) * 2 * side, 0); // all drawn through the alpha
        HBITMAP maskBitmap = CreateBitmap(side, side, 1, 1, mask.data());
        if (colour && maskBitmap && bits) {
            std::fill_n(static_cast<uint8_t*>(bits), stride * side, uint8_t{0});
            paintAttentionMark(static_cast<uint8_t*>(bits), side, side, stride, PixelOrder::bgra);
            ICONINFO info{TRUE, 0, 0, maskBitmap, colour};
            overlay_ = CreateIconIndirect(&info); // copies both bitmaps
        }
        if (colour) DeleteObject(colour);
        if (maskBitmap) DeleteObject(maskBitmap);
        return overlay_;
    }

    static bool ownThread(uintptr_t window) {
        return GetWindowThreadProcessId(asHwnd(window), nullptr) == GetCurrentThreadId();
    }
    static BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
        auto info = user32::get<BOOL(WINAPI*)(HMONITOR, LPMONITORINFO)>("GetMonitorInfoW");
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        if (info && info(monitor, &mi)) {
            reinterpret_cast<std::vector<windowRect>*>(data)->push_back(
                {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom});
        }
        return TRUE;
    }

    void showAs(uintptr_t window, int command) {
        if (ownThread(window)) {
            if (auto fn = user32::get<BOOL(WINAPI*)(HWND, int)>("ShowWindow")) fn(asHwnd(window), command);
        } else if (auto fn = user32::get<BOOL(WINAPI*)(HWND, int)>("ShowWindowAsync")) {
            fn(asHwnd(window), command);
        }
    }

    std::mutex keyCommandsMu_;
    std::vector<KeyCommand> keyCommands_;
    std::mutex maximizeMu_;
    uintptr_t maximizeOnShow_ = 0; // guarded by maximizeMu_
    std::mutex markMu_;
    Mark mark_;              // guarded by markMu_
    HICON overlay_ = nullptr; // guarded by markMu_; never destroyed
};

User32WindowSystem& user32WindowSystem() {
    static User32WindowSystem system;
    return system;
}

void reapplyTaskbarMark(uintptr_t window) { user32WindowSystem().applyTaskbarMark(window); }

} // namespace

NativeWindowSystem& nativeWindowSystem() { return user32WindowSystem(); }

std::vector<KeyCommand> currentKeyCommands() { return user32WindowSystem().keyCommands(); }

std::optional<WinKey> parseAccelerator(std::string_view keys) {
    WinKey key;
    while (keys.starts_with('<')) {
        const size_t end = keys.find('>');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view modifier = keys.substr(1, end - 1);
        if (modifier == "Control" || modifier == "Primary" || modifier == "Ctrl") key.control = true;
        else if (modifier == "Shift") key.shift = true;
        else if (modifier == "Alt") key.alt = true;
        else return std::nullopt;
        keys.remove_prefix(end + 1);
    }
    if (keys.size() == 1 && std::isalnum(static_cast<unsigned char>(keys[0]))) {
        // Letters and digits: the virtual key is the upper-case character.
        key.virtualKey = static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(keys[0])));
        return key;
    }
    if (keys.size() >= 2 && keys.size() <= 3 && keys[0] == 'F') {
        int n = 0;
        for (char c : keys.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n < 1 || n > 24) return std::nullopt;
        key.virtualKey = VK_F1 + static_cast<uint32_t>(n - 1);
        return key;
    }
    static constexpr std::pair<std::string_view, uint32_t> named[] = {
        {"comma", VK_OEM_COMMA}, {"period", VK_OEM_PERIOD}, {"minus", VK_OEM_MINUS}, {"plus", VK_OEM_PLUS},
        {"equal", VK_OEM_PLUS},  {"Escape", VK_ESCAPE},     {"Return", VK_RETURN},  {"Tab", VK_TAB},
        {"space", VK_SPACE},     {"Left", VK_LEFT},         {"Right", VK_RIGHT},    {"Up", VK_UP},
        {"Down", VK_DOWN},       {"Home", VK_HOME},         {"End", VK_END},        {"Delete", VK_DELETE},
    };
    for (const auto& [name, vk] : named) {
        if (keys == name) {
            key.virtualKey = vk;
            return key;
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> commandForKey(const std::vector<KeyCommand>& commands, const WinKey& key) {
    for (const auto& c : commands) {
        if (parseAccelerator(c.keys) == key) return c.command;
    }
    return std::nullopt;
}

} // namespace morvia::platform
