#include "platform/native_window.h"

#include <mutex>
#include "platform/win_error.h"

#include <atomic>

#include "platform/user32_win.h"
#include "platform/win_text.h"

namespace morvia::platform {
namespace {

HWND asHwnd(uintptr_t window) { return reinterpret_cast<HWND>(window); }

// The one procedure the client installs; Windows calls the trampoline,
// which has the exact WNDPROC signature.
std::atomic<WindowProcedure> installedProcedure{nullptr};

LRESULT CALLBACK trampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowProcedure procedure = installedProcedure.load();
    if (procedure != nullptr) {
        return procedure(reinterpret_cast<uintptr_t>(window), message, wParam, lParam);
    }
    using DefFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
    auto def = user32::get<DefFn>("DefWindowProcW");
    return def ? def(window, message, wParam, lParam) : 0;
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
    void show(uintptr_t window, bool restore) override {
        if (auto fn = user32::get<BOOL(WINAPI*)(HWND, int)>("ShowWindow")) fn(asHwnd(window), restore ? SW_RESTORE : SW_SHOW);
    }
    void hide(uintptr_t window) override {
        if (auto fn = user32::get<BOOL(WINAPI*)(HWND, int)>("ShowWindow")) fn(asHwnd(window), SW_HIDE);
    }
    void setForeground(uintptr_t window) override {
        if (auto fn = user32::get<BOOL(WINAPI*)(HWND)>("SetForegroundWindow")) fn(asHwnd(window));
    }
    bool move(uintptr_t window, const windowBounds& b, bool repaint) override {
        auto fn = user32::get<BOOL(WINAPI*)(HWND, int, int, int, int, BOOL)>("MoveWindow");
        return fn && fn(asHwnd(window), b.x, b.y, b.width, b.height, repaint ? TRUE : FALSE) != FALSE;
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
    Result<uintptr_t> setWindowProcedure(uintptr_t window, WindowProcedure procedure) override {
        auto fn = user32::get<LONG_PTR(WINAPI*)(HWND, int, LONG_PTR)>("SetWindowLongPtrW");
        if (!fn) return fail("SetWindowLongPtrW is not available");
        installedProcedure.store(procedure);
        SetLastError(0);
        const LONG_PTR previous = fn(asHwnd(window), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&trampoline));
        const DWORD last = GetLastError();
        if (previous == 0 && last != 0) return fail(win32Error("SetWindowLongPtrW", last));
        return static_cast<uintptr_t>(previous);
    }
    intptr_t callWindowProcedure(uintptr_t previous, uintptr_t window, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam) override {
        auto fn = user32::get<LRESULT(WINAPI*)(WNDPROC, HWND, UINT, WPARAM, LPARAM)>("CallWindowProcW");
        return fn ? fn(reinterpret_cast<WNDPROC>(previous), asHwnd(window), message, wParam, lParam) : 0;
    }
    intptr_t defaultWindowProcedure(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        auto fn = user32::get<LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>("DefWindowProcW");
        return fn ? fn(asHwnd(window), message, wParam, lParam) : 0;
    }
    void setKeyCommands(std::vector<KeyCommand> commands) override {
        // Kept for the web view host, which sees the keys first on Windows.
        std::lock_guard lock(keyCommandsMu_);
        keyCommands_ = std::move(commands);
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
        send(asHwnd(window), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
        send(asHwnd(window), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        return {};
    }

private:
    std::mutex keyCommandsMu_;
    std::vector<KeyCommand> keyCommands_;
};

} // namespace

NativeWindowSystem& nativeWindowSystem() {
    static User32WindowSystem system;
    return system;
}

} // namespace morvia::platform
