#include "platform/tray/tray.h"

#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tray/tray_badge.h"
#include "platform/win/shell32_win.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"MorviaCommunityTray";
constexpr UINT kCallbackMessage = WM_APP + 1; // the shell's notifications about the icon
constexpr UINT kInvokeMessage = WM_APP + 2;   // wParam: std::function<void()>* to run here
constexpr UINT kQuitMessage = WM_APP + 3;     // a quit asked for on the tray's own thread
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;
// While the taskbar is not there (a start at sign-in can be quicker than
// Explorer), adding the icon is tried again this often until it works or
// "TaskbarCreated" arrives.
constexpr UINT kRetryMilliseconds = 2000;
constexpr UINT kFirstItemId = 100;

// The icon from the executable's resources (id 1) at the size the
// notification area shows, or the stock application icon when the program
// carries none (the test programs). Shared handles: never destroyed.
// Puts as much of `text` as fits into a fixed NOTIFYICONDATAW field with
// its terminator. A cut never falls between the two halves of a surrogate
// pair: a lone high half would show as a broken character, or make the
// shell drop the text.
template <size_t N>
void copyFitting(std::wstring_view text, wchar_t (&field)[N]) {
    size_t n = std::min(text.size(), N - 1);
    if (n < text.size() && n > 0 && IS_HIGH_SURROGATE(text[n - 1])) --n;
    text.copy(field, n);
    field[n] = L'\0';
}

HICON applicationIcon() {
    const int size = GetSystemMetrics(SM_CXSMICON);
    HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_SHARED);
    if (icon == nullptr) icon = LoadImageW(nullptr, IDI_APPLICATION, IMAGE_ICON, 0, 0, LR_SHARED);
    return static_cast<HICON>(icon);
}

// A copy of `base` with the attention dot, at the same size; null for a
// monochrome icon or when GDI fails. Colour icons without an alpha channel
// take it from their mask. The caller destroys the result.
HICON makeBadgedIcon(HICON base) {
    ICONINFO info{};
    if (base == nullptr || !GetIconInfo(base, &info)) return nullptr;
    struct Bitmaps {
        ICONINFO& info;
        ~Bitmaps() {
            if (info.hbmColor) DeleteObject(info.hbmColor);
            if (info.hbmMask) DeleteObject(info.hbmMask);
        }
    } cleanup{info};
    if (info.hbmColor == nullptr) return nullptr;
    BITMAP bm{};
    if (!GetObjectW(info.hbmColor, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return nullptr;
    const int width = bm.bmWidth, height = bm.bmHeight;
    const auto header = [&] {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = width;
        bi.bmiHeader.biHeight = -height; // top row first
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        return bi;
    };
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> colour(stride * height), mask(stride * height);
    HDC screen = GetDC(nullptr);
    BITMAPINFO bi = header(), mi = header();
    const bool read = GetDIBits(screen, info.hbmColor, 0, height, colour.data(), &bi, DIB_RGB_COLORS) == height &&
                      GetDIBits(screen, info.hbmMask, 0, height, mask.data(), &mi, DIB_RGB_COLORS) == height;
    ReleaseDC(nullptr, screen);
    if (!read) return nullptr;
    bool hasAlpha = false;
    for (size_t i = 3; i < colour.size() && !hasAlpha; i += 4) hasAlpha = colour[i] != 0;
    if (!hasAlpha) {
        // A set mask bit (white) is a transparent pixel.
        for (size_t i = 0; i < colour.size(); i += 4) colour[i + 3] = mask[i] ? 0 : 255;
    }
    paintAttentionDot(colour.data(), width, height, stride, PixelOrder::bgra);

    // The AND mask, 1 bpp with rows padded to 16 bits: set where the picture
    // is fully transparent.
    const size_t maskStride = ((width + 15) / 16) * 2;
    std::vector<uint8_t> andMask(maskStride * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (colour[y * stride + x * 4 + 3] == 0) andMask[y * maskStride + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    void* bits = nullptr;
    BITMAPINFO out = header();
    HBITMAP colourBitmap = CreateDIBSection(nullptr, &out, DIB_RGB_COLORS, &bits, nullptr, 0);
    HBITMAP maskBitmap = CreateBitmap(width, height, 1, 1, andMask.data());
    HICON badged = nullptr;
    if (colourBitmap && maskBitmap && bits) {
        std::copy(colour.begin(), colour.end(), static_cast<uint8_t*>(bits));
        ICONINFO made{TRUE, 0, 0, maskBitmap, colourBitmap};
        badged = CreateIconIndirect(&made); // copies both bitmaps
    }
    if (colourBitmap) DeleteObject(colourBitmap);
    if (maskBitmap) DeleteObject(maskBitmap);
    return badged;
}

// The icon, its menu and the hidden window the shell talks to, all owned by
// one thread of the tray's own: Shell_NotifyIconW sends its notifications to
// a window, and that window's thread must pump messages whatever the UI
// thread is doing (say, a message box). Public calls from other threads are
// carried to it with SendMessageW and wait; calls made on it run inline.
//
// The window is a hidden top-level one, not message-only: only top-level
// windows receive the broadcast "TaskbarCreated" after Explorer restarts,
// which is when the icon must be added again.
class WinTray final : public Tray, public std::enable_shared_from_this<WinTray> {
public:
    explicit WinTray(TrayHandlers handlers) : handlers_(std::move(handlers)) {}

    ~WinTray() override {
        if (thread_.joinable()) thread_.detach(); // only when the thread holds the last reference
    }

    // Starts the thread and waits until its window exists; the error when it
    // cannot be made.
    Status start() {
        std::promise<Status> created;
        auto result = created.get_future();
        thread_ = std::thread([self = shared_from_this(), &created] { self->threadMain(created); });
        Status st = result.get();
        if (!st) {
            thread_.join();
            return st;
        }
        if (handlers_.onReady) std::thread([self = shared_from_this()] { self->handlers_.onReady(); }).detach();
        return {};
    }

    Status setIcon(const std::string& icoPath) override {
        std::optional<Error> error = Error("the tray has ended");
        invoke([&] {
            auto wide = toWide(icoPath);
            if (!wide) {
                error = Error("the icon path holds a NUL character");
                return;
            }
            const int size = GetSystemMetrics(SM_CXSMICON);
            SetLastError(0);
            HANDLE loaded = LoadImageW(nullptr, wide->c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE);
            if (loaded == nullptr) {
                const DWORD last = GetLastError();
                error = last ? win32Error("LoadImageW " + icoPath, last) : Error("LoadImageW returned no icon");
                return;
            }
            if (ownedIcon_) DestroyIcon(ownedIcon_);
            ownedIcon_ = icon_ = static_cast<HICON>(loaded);
            dropBadge();
            if (added_) modify(NIF_ICON);
            error.reset();
        });
        if (error) return fail(*error);
        return {};
    }

    void setTooltip(std::string_view text) override {
        const std::wstring wide = toWide(text).value_or(L"");
        invoke([&] {
            tooltip_ = wide;
            if (added_) modify(NIF_TIP | NIF_SHOWTIP);
        });
    }

    void setAttention(bool on) override {
        invoke([&] {
            if (on == attention_) return;
            attention_ = on;
            if (on && !badgedIcon_) badgedIcon_ = makeBadgedIcon(icon_);
            if (added_) modify(NIF_ICON);
        });
    }

    void setLeftClickHandler(std::function<void()> handler) override {
        invoke([&] { leftClick_ = std::move(handler); });
    }

    // Win32 menus have no per-item tooltips: `tooltip` is not shown.
    std::shared_ptr<TrayMenuItem> addMenuItem(std::string_view title, std::string_view) override {
        auto item = std::make_shared<TrayMenuItem>();
        const std::wstring text = toWide(title).value_or(L"");
        const bool added = invoke([&] {
            const UINT id = nextId_++;
            if (AppendMenuW(menu_, MF_STRING, id, text.c_str())) {
                items_.emplace(id, item);
                entries_.push_back(Entry{id, text});
            }
        });
        if (!added) item->close();
        return item;
    }

    std::shared_ptr<TrayMenuItem> addCheckItem(std::string_view title, std::string_view,
                                               bool checked) override {
        auto item = std::make_shared<TrayMenuItem>();
        const std::wstring text = toWide(title).value_or(L"");
        const bool added = invoke([&] {
            const UINT id = nextId_++;
            if (AppendMenuW(menu_, MF_STRING | (checked ? MF_CHECKED : MF_UNCHECKED), id, text.c_str())) {
                items_.emplace(id, item);
                entries_.push_back(Entry{id, text, false, checked});
            }
        });
        if (!added) item->close();
        return item;
    }

    // A click never flips the mark by itself (TrackPopupMenu leaves it).
    void setChecked(const std::shared_ptr<TrayMenuItem>& item, bool checked) override {
        invoke([&] {
            if (Entry* e = entryOf(item)) {
                e->checked = checked;
                CheckMenuItem(menu_, e->id, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
            }
        });
    }

    void setEnabled(const std::shared_ptr<TrayMenuItem>& item, bool enabled) override {
        invoke([&] {
            if (Entry* e = entryOf(item)) {
                e->enabled = enabled;
                EnableMenuItem(menu_, e->id, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
            }
        });
    }

    // Win32 menus have no hidden items: the menu is made again from the
    // entries, each as it was last set.
    void setVisible(const std::shared_ptr<TrayMenuItem>& item, bool visible) override {
        invoke([&] {
            Entry* e = entryOf(item);
            if (!e || e->visible == visible) return;
            e->visible = visible;
            while (GetMenuItemCount(menu_) > 0) DeleteMenu(menu_, 0, MF_BYPOSITION);
            for (const Entry& entry : entries_) {
                if (!entry.visible) continue;
                if (entry.separator) {
                    AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
                    continue;
                }
                AppendMenuW(menu_,
                            MF_STRING | (entry.checked ? MF_CHECKED : MF_UNCHECKED) |
                                (entry.enabled ? MF_ENABLED : MF_GRAYED),
                            entry.id, entry.text.c_str());
            }
        });
    }

    void addSeparator() override {
        invoke([&] {
            if (AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr)) entries_.push_back(Entry{0, L"", true});
        });
    }

    // The icon's balloon (a toast on Windows 10 and 11), with the icon's own
    // picture as its large image. Texts longer than the shell's fields are
    // cut. One balloon at a time: a new one replaces the click handler.
    Status notify(std::string_view title, std::string_view body, std::function<void()> onClick) override {
        const std::wstring wideTitle = toWide(title).value_or(L"");
        const std::wstring wideBody = toWide(body).value_or(L"");
        Status result = fail("the tray has ended");
        invoke([&] {
            const auto shellNotify = shell32::table().notifyIcon;
            if (!added_ || !shellNotify) {
                result = fail("the notification area icon is not shown");
                return;
            }
            NOTIFYICONDATAW d = iconData(NIF_INFO);
            copyFitting(wideTitle, d.szInfoTitle);
            copyFitting(wideBody, d.szInfo);
            d.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
            d.hBalloonIcon = icon_;
            if (!shellNotify(NIM_MODIFY, &d)) {
                result = fail("Shell_NotifyIconW refused the balloon");
                return;
            }
            balloonClick_ = std::move(onClick);
            result = {};
        });
        return result;
    }

    void quit() override {
        if (GetCurrentThreadId() == threadId_) {
            // Asked from a handler running here (a menu click): the item's
            // handler is still on the stack, so the teardown, which waits for
            // handlers, runs once it has returned.
            if (!ended_.exchange(true)) PostMessageW(window_, kQuitMessage, 0, 0);
            return;
        }
        bool first = false;
        invoke([&] {
            first = true;
            teardown();
        });
        if (thread_.joinable()) thread_.join();
        if (first && handlers_.onExit) handlers_.onExit();
    }

private:
    // Runs `task` on the tray's thread and waits; false (not run) once the
    // tray has ended.
    bool invoke(const std::function<void()>& task) {
        if (ended_.load()) return false;
        if (GetCurrentThreadId() == threadId_) {
            task();
            return true;
        }
        bool ran = false;
        std::function<void()> wrapped = [&] {
            if (ended_.load()) return;
            task();
            ran = true;
        };
        SendMessageW(window_, kInvokeMessage, reinterpret_cast<WPARAM>(&wrapped), 0);
        return ran;
    }

    void threadMain(std::promise<Status>& created) {
        threadId_ = GetCurrentThreadId();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &WinTray::procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        // Registered once per process; a second tray finds it there.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            created.set_value(fail(win32Error("RegisterClassExW", GetLastError())));
            return;
        }
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        window_ = CreateWindowExW(0, kWindowClass, L"Morvia Community", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  wc.hInstance, this);
        menu_ = window_ ? CreatePopupMenu() : nullptr;
        if (!window_ || !menu_) {
            const DWORD last = GetLastError();
            if (window_) DestroyWindow(window_);
            created.set_value(fail(win32Error("the tray window could not be created", last)));
            return;
        }
        icon_ = applicationIcon();
        if (!addIcon()) SetTimer(window_, kRetryTimer, kRetryMilliseconds, nullptr);
        created.set_value(Status{}); // `created` is gone after this
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    NOTIFYICONDATAW iconData(UINT flags) const {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof(d);
        d.hWnd = window_;
        d.uID = kIconId;
        d.uFlags = flags;
        d.uCallbackMessage = kCallbackMessage;
        d.hIcon = attention_ && badgedIcon_ ? badgedIcon_ : icon_;
        // szTip holds 127 UTF-16 units and the terminator; longer is cut.
        copyFitting(tooltip_, d.szTip);
        return d;
    }

    bool addIcon() {
        const auto notify = shell32::table().notifyIcon;
        if (!notify) return false;
        NOTIFYICONDATAW d = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        if (!notify(NIM_ADD, &d)) {
            // After an Explorer restart the old icon may still be known:
            // replace it rather than fail forever.
            notify(NIM_DELETE, &d);
            if (!notify(NIM_ADD, &d)) return false;
        }
        d.uVersion = NOTIFYICON_VERSION_4;
        notify(NIM_SETVERSION, &d);
        added_ = true;
        return true;
    }

    void modify(UINT flags) {
        if (const auto notify = shell32::table().notifyIcon) {
            NOTIFYICONDATAW d = iconData(flags);
            notify(NIM_MODIFY, &d);
        }
    }

    // The badged picture belongs to the icon it was made from.
    void dropBadge() {
        if (badgedIcon_) DestroyIcon(badgedIcon_);
        badgedIcon_ = nullptr;
        if (attention_) badgedIcon_ = makeBadgedIcon(icon_);
    }

    void showMenu(int x, int y) {
        // The menu closes when the user clicks elsewhere only if the owner
        // is the foreground window; WM_NULL afterwards lets the shell see
        // the menu has gone.
        SetForegroundWindow(window_);
        TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, x, y, window_, nullptr);
        PostMessageW(window_, WM_NULL, 0, 0);
    }

    void teardown() {
        ended_.store(true);
        KillTimer(window_, kRetryTimer);
        if (added_) {
            if (const auto notify = shell32::table().notifyIcon) {
                NOTIFYICONDATAW d = iconData(0);
                notify(NIM_DELETE, &d);
            }
            added_ = false;
        }
        for (auto& [id, item] : items_) item->close();
        items_.clear();
        leftClick_ = nullptr;
        balloonClick_ = nullptr;
        DestroyMenu(menu_);
        menu_ = nullptr;
        if (ownedIcon_) DestroyIcon(ownedIcon_);
        ownedIcon_ = icon_ = nullptr;
        dropBadge();
        DestroyWindow(window_);
        PostQuitMessage(0);
    }

    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kInvokeMessage) {
            (*reinterpret_cast<std::function<void()>*>(wParam))();
            return 0;
        }
        if (message == kQuitMessage) {
            teardown();
            if (handlers_.onExit) handlers_.onExit();
            return 0;
        }
        if (message == kCallbackMessage && !ended_.load()) {
            // NOTIFYICON_VERSION_4: the event in LOWORD(lParam), the anchor
            // point in wParam.
            switch (LOWORD(lParam)) {
            case NIN_SELECT:
            case NIN_KEYSELECT:
                if (leftClick_) {
                    leftClick_();
                } else {
                    POINT p{};
                    GetCursorPos(&p);
                    showMenu(p.x, p.y);
                }
                return 0;
            case WM_CONTEXTMENU:
                showMenu(GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
                return 0;
            case NIN_BALLOONUSERCLICK:
                if (auto click = std::exchange(balloonClick_, nullptr)) click();
                return 0;
            case NIN_BALLOONTIMEOUT:
                balloonClick_ = nullptr;
                return 0;
            default:
                return 0;
            }
        }
        if (message == WM_COMMAND && HIWORD(wParam) == 0) {
            std::shared_ptr<TrayMenuItem> item;
            if (auto it = items_.find(LOWORD(wParam)); it != items_.end()) item = it->second;
            if (item) item->click();
            return 0;
        }
        if (message == WM_TIMER && wParam == kRetryTimer) {
            if (addIcon()) KillTimer(window_, kRetryTimer);
            return 0;
        }
        if (taskbarCreated_ != 0 && message == taskbarCreated_ && !ended_.load()) {
            added_ = false;
            if (addIcon()) KillTimer(window_, kRetryTimer);
            else SetTimer(window_, kRetryTimer, kRetryMilliseconds, nullptr);
            return 0;
        }
        return DefWindowProcW(window_, message, wParam, lParam);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<WinTray*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            self->window_ = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr || message == WM_NCDESTROY) return DefWindowProcW(window, message, wParam, lParam);
        return self->handle(message, wParam, lParam);
    }

    TrayHandlers handlers_;
    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    std::atomic<bool> ended_{false};
    // Tray thread only (window_ is read elsewhere once set).
    HWND window_ = nullptr;
    HMENU menu_ = nullptr;
    HICON icon_ = nullptr;
    std::function<void()> balloonClick_; // tray thread
    HICON ownedIcon_ = nullptr;
    HICON badgedIcon_ = nullptr; // owned; made from icon_ while attention_ is on
    bool attention_ = false;
    std::wstring tooltip_;
    bool added_ = false;
    UINT taskbarCreated_ = 0;
    UINT nextId_ = kFirstItemId;
    std::function<void()> leftClick_;
    std::map<UINT, std::shared_ptr<TrayMenuItem>> items_;
    // The menu's entries in order, as last set (the menu is rebuilt from
    // them when one is hidden or shown). Tray thread only.
    struct Entry {
        UINT id = 0;
        std::wstring text;
        bool separator = false;
        bool checked = false;
        bool enabled = true;
        bool visible = true;
    };
    std::vector<Entry> entries_;
    Entry* entryOf(const std::shared_ptr<TrayMenuItem>& item) {
        for (auto& [id, candidate] : items_) {
            if (candidate != item) continue;
            for (Entry& e : entries_) {
                if (e.id == id && !e.separator) return &e;
            }
        }
        return nullptr;
    }
};

} // namespace

Result<std::shared_ptr<Tray>> startTray(TrayHandlers handlers) {
    auto tray = std::make_shared<WinTray>(std::move(handlers));
    if (auto st = tray->start(); !st) return fail(st.error());
    return std::shared_ptr<Tray>(tray);
}

} // namespace morvia::platform
