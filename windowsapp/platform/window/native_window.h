// The native top-level window as the shell sees it: the handful of window
// system calls that window placement, the window hook and the icon need,
// behind one interface so the portable shell code never includes an OS
// header and tests can stand in for the window system.
//
// Windows: user32, resolved by name at first use; a window is an HWND.
// Linux: GTK 3; a window is a GtkWindow*. Calls made off the UI thread are
// carried out on it while the caller waits (as user32 does for another
// thread's window); once the UI loop has ended they do nothing. A window
// that has been destroyed is recognised and ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/window/window_geometry.h"

namespace morvia::platform {

// The window-procedure signature (HWND, UINT, WPARAM, LPARAM) -> LRESULT,
// in pointer-sized integers.
using WindowProcedure = intptr_t (*)(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam);

inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmCommand = 0x0111;
// The window became (wParam's low word not 0) or stopped being the active
// window. Linux sends it with wParam 1 when the window gets the keyboard
// focus and 0 when it loses it.
inline constexpr uint32_t kWmActivate = 0x0006;

// A key combination, in GTK accelerator syntax ("<Control>w", "F5"), that
// sends WM_COMMAND with `command` to the window procedure.
struct KeyCommand {
    std::string keys;
    uint32_t command = 0;
};

// Whether moving a window draws it again at once.
enum class Repaint { no, yes };

class NativeWindowSystem {
public:
    virtual ~NativeWindowSystem() = default;

    virtual bool isVisible(uintptr_t window) = 0;   // IsWindowVisible
    virtual bool isMinimized(uintptr_t window) = 0; // IsIconic
    // ShowWindow with SW_RESTORE when `restore`, else SW_SHOW.
    virtual void show(uintptr_t window, bool restore) = 0;
    virtual void hide(uintptr_t window) = 0;          // ShowWindow SW_HIDE
    virtual void setForeground(uintptr_t window) = 0; // SetForegroundWindow
    // MoveWindow; with Repaint::yes the window is drawn again at once.
    virtual bool move(uintptr_t window, const windowBounds& bounds, Repaint repaint) = 0;
    virtual std::optional<windowRect> windowRectOf(uintptr_t window) = 0;             // GetWindowRect
    virtual std::optional<windowRect> workArea() = 0; // SystemParametersInfoW SPI_GETWORKAREA
    virtual uintptr_t rootAncestor(uintptr_t window) = 0; // GetAncestor GA_ROOT; 0 when it fails
    virtual bool isMaximized(uintptr_t window) { (void)window; return false; } // IsZoomed
    // Maximises the window when it is shown (now, if it is); nothing where
    // the window system has no such state.
    virtual void maximize(uintptr_t window) { (void)window; }
    // The work area of every monitor (the primary one where only that is known).
    virtual std::vector<windowRect> monitorWorkAreas() {
        auto area = workArea();
        return area ? std::vector<windowRect>{*area} : std::vector<windowRect>{};
    }

    // SetWindowLongPtrW(GWLP_WNDPROC): the previous procedure, which may be 0
    // when the system reports no error; the system error otherwise.
    virtual Result<uintptr_t> setWindowProcedure(uintptr_t window, WindowProcedure procedure) = 0;
    virtual intptr_t callWindowProcedure(uintptr_t previous, uintptr_t window, uint32_t message, uintptr_t wParam,
                                         intptr_t lParam) = 0; // CallWindowProcW
    virtual intptr_t defaultWindowProcedure(uintptr_t window, uint32_t message, uintptr_t wParam,
                                            intptr_t lParam) = 0; // DefWindowProcW

    // LoadImageW(icon file, default size) and WM_SETICON small then big.
    // The error's osCode is the thread's last error (0 when the system gave
    // none).
    virtual Status setWindowIcon(uintptr_t window, const std::filesystem::path& icoFile) = 0;

    // The window's keyboard shortcuts; replaces earlier ones. Keys that do
    // not parse are skipped. Linux: key presses on a window with a procedure
    // installed; Windows: the web view host's accelerator keys.
    virtual void setKeyCommands(std::vector<KeyCommand> commands) = 0;

    // The taskbar's part, what Windows users see of a chat program beside
    // its tray icon. Elsewhere the tray's badge says it all and these do
    // nothing. UI thread only (Windows: COM is initialised there).
    //
    // The unread mark over the window's taskbar button (an overlay icon
    // with `description` for screen readers), or none with on = false. It
    // is put back whenever the taskbar makes the button again (Explorer
    // restarted: "TaskbarButtonCreated").
    virtual void setTaskbarMark(uintptr_t window, bool on, const std::string& description) {
        (void)window, (void)on, (void)description;
    }
    // Whether `window` is the one the user works in now (GetForegroundWindow).
    virtual bool isForeground(uintptr_t window) { return window != 0; }
    // The taskbar button flashes until the window is activated, without
    // taking the focus from where the user is (FLASHW_TRAY | FLASHW_TIMERNOFG).
    virtual void flashUntilActive(uintptr_t window) { (void)window; }
};

// The platform's window system; lives for the whole process.
NativeWindowSystem& nativeWindowSystem();

} // namespace morvia::platform
