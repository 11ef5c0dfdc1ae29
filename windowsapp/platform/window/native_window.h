// The native top-level window as the shell sees it: the handful of window
// system calls that window placement, the window's events and the icon
// need, behind one interface so the portable shell code never includes an
// OS header and tests can stand in for the window system.
//
// Windows: user32, resolved by name at first use; a window is an HWND.
// Linux: GTK 3; a window is a GtkWindow*. Calls made off the UI thread are
// carried out on it while the caller waits (as user32 does for another
// thread's window); once the UI loop has ended they do nothing. A window
// that has been destroyed is recognised and ignored.
//
// Window events (setWindowEvents): the window system tells the client that
// the user asked to close the window, that a native command came (a
// keyboard shortcut, a menu item) and that the window became the active
// one. They arrive on the window's UI thread, from inside the window
// system's own dispatch (Windows: the window's message procedure, which the
// client subclasses; Linux: GTK's signal handlers), one at a time but
// possibly nested: a callback that shows or hides the window may be called
// again before it returns. The window system keeps the callbacks, and what
// they capture, until another set replaces them or the window is
// destroyed; whatever they reference must live that long.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/window/window_geometry.h"

namespace morvia::platform {

// A key combination, in GTK accelerator syntax ("<Control>w", "F5"), that
// is delivered as the command event `command`.
struct KeyCommand {
    std::string keys;
    uint32_t command = 0;
};

// What the window system tells the client about one window. An empty
// member is a window event the client does not take: the window then
// behaves as it would without the client.
struct WindowEvents {
    // The user asked to close the window (its close button, Alt+F4, the
    // window menu). True: the client took care of it (it hid the window) and
    // the window stays; false: the window closes as it would without the
    // client, which destroys it.
    std::function<bool()> closeRequested;
    // A native command: a key of setKeyCommands or a menu item, by its
    // identifier (16 bits). True: it was the client's; false: it goes on to
    // the window's own handling (Linux: there is none).
    std::function<bool(uint32_t id)> command;
    // The window became the active one (clicked, switched to, brought
    // forward). The window's own handling of the activation goes on;
    // losing the activation is not reported.
    std::function<void()> activated;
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

    // The events of `window` go to `events` from now on, in place of any set
    // before for it. Windows: the window is subclassed (SetWindowLongPtrW
    // GWLP_WNDPROC) the first time, its own procedure getting every message
    // the events do not take; the error is the system's when that fails
    // ("SetWindowLongPtrW is not available" without user32). Linux: only a
    // window the window system tracks (window_tracking_linux.h), else
    // "invalid window handle". On failure the window keeps what it had.
    // Any thread.
    virtual Status setWindowEvents(uintptr_t window, WindowEvents events) = 0;

    // LoadImageW(icon file, default size) and WM_SETICON small then big.
    // The error's osCode is the thread's last error (0 when the system gave
    // none).
    virtual Status setWindowIcon(uintptr_t window, const std::filesystem::path& icoFile) = 0;

    // The window's keyboard shortcuts, delivered as command events; replaces
    // earlier ones. Keys that do not parse are skipped. Linux: key presses on
    // a window with events set; Windows: the web view host's accelerator
    // keys, sent to the window as WM_COMMAND.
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
