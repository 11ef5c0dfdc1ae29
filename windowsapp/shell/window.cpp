// The main window as the client drives it: placement, show/hide/toggle,
// layout refreshes, the window's events and its native commands, the
// incoming-request reveal and the window icon. Every window-system call goes
// through ShellWindow::windowSystem(); every page action goes through the
// web view's dispatch, which refuses work once the view is closing.
#include <chrono>
#include <mutex>

#include "base/text.h"
#include "core/log.h"
#include "platform/files/paths.h"
#include "platform/tray/tray.h"
#include "platform/webview/webview.h"
#include "platform/window/message_box.h"
#include "platform/window/native_window.h"
#include "presence/presence.h"
#include "resources/resources.h"
#include "shell/commands.h"
#include "shell/icons.h"
#include "shell/navigation.h"
#include "shell/shell_window.h"
#include "shell/window.h"
#include "shell/window_placement.h"
#include "state/controller.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

int64_t unixMillisNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct WindowAndView {
    uintptr_t hwnd = 0;
    std::shared_ptr<platform::WebView> view;
};

WindowAndView snapshot(const ShellWindow& shell) {
    std::shared_lock lock(shell.mu);
    return {shell.hwnd.load(), shell.view};
}

class ShellIncomingWindow final : public IncomingRequestWindow {
public:
    explicit ShellIncomingWindow(ShellWindow& shell) : shell_(shell) {}
    bool needsIncomingReveal() override { return shell_.needsIncomingReveal(); }
    void revealIncomingChat() override { shell_.revealIncomingChat(); }
    void announceIncoming(std::string_view kind, std::string_view text) override { shell_.announceIncoming(kind, text); }

private:
    ShellWindow& shell_;
};

} // namespace

std::shared_ptr<IncomingRequestWindow> incomingRequestWindowOf(ShellWindow& shell) {
    return std::make_shared<ShellIncomingWindow>(shell);
}

// --- placement and visibility ---------------------------------------------

void ShellWindow::showWindow() {
    auto v = snapshot(*this).view;
    if (!v) return showWindowDirect();
    v->dispatch([this] { showWindowDirect(); });
}

void ShellWindow::hideWindow() {
    auto v = snapshot(*this).view;
    if (!v) return hideWindowDirect();
    v->dispatch([this] { hideWindowDirect(); });
}

void ShellWindow::toggleWindow() {
    if (windowHidden.load()) {
        showWindow();
    } else {
        hideWindow();
    }
}

void ShellWindow::showWindowDirect() {
    const uintptr_t w = snapshot(*this).hwnd;
    if (w == 0) return;
    auto& ws = windowSystem();
    // The intent is recorded first: showing and hiding can take a while
    // (Wine waits for the X server), and a tray click in between must
    // toggle from the new state.
    windowHidden.store(false);
    ws.show(w, ws.isMinimized(w));
    ws.setForeground(w);
    // The system keeps the focus where the user is (another program in
    // use): the taskbar button asks for attention instead, until the window
    // is activated.
    if (!ws.isForeground(w)) ws.flashUntilActive(w);
    scheduleLayoutRefresh({0ms, 120ms, 420ms, 900ms});
}

void ShellWindow::hideWindowDirect() {
    const uintptr_t w = snapshot(*this).hwnd;
    if (w == 0) return;
    rememberWindowPlacement();
    windowHidden.store(true); // first: see showWindowDirect()
    windowSystem().hide(w);
}

windowRect ShellWindow::currentWorkArea() const {
    return windowSystem().workArea().value_or(kFallbackWorkArea);
}

windowBounds ShellWindow::recommendedWindowBounds() const { return recommendedWindowBoundsFor(currentWorkArea()); }

void ShellWindow::applyInitialWindowBounds() {
    const uintptr_t w = snapshot(*this).hwnd;
    if (w == 0) return;
    std::optional<savedWindowPlacement> saved;
    {
        std::shared_lock lock(state_.settingsMu);
        saved = state_.settings.Window;
    }
    auto& ws = windowSystem();
    if (saved) {
        const windowBounds bounds{saved->x, saved->y, saved->width, saved->height};
        if (placementFits(bounds, ws.monitorWorkAreas())) {
            ws.move(w, bounds, platform::Repaint::no);
            if (saved->maximized) ws.maximize(w);
            return;
        }
    }
    ws.move(w, recommendedWindowBounds(), platform::Repaint::no);
}

void ShellWindow::rememberWindowPlacement() {
    const uintptr_t w = snapshot(*this).hwnd;
    if (w == 0) return;
    auto& ws = windowSystem();
    // A window never shown (a hidden start) or minimised has no place to keep.
    if (!ws.isVisible(w) || ws.isMinimized(w)) return;
    const bool maximized = ws.isMaximized(w);
    std::unique_lock lock(state_.settingsMu);
    savedWindowPlacement next = state_.settings.Window.value_or(savedWindowPlacement{});
    if (!maximized || !state_.settings.Window) {
        // Maximised, the window's rectangle is the screen's; the normal
        // bounds kept from before stay (or, with none, the current ones).
        auto r = ws.windowRectOf(w);
        if (!r) return;
        next.x = r->Left;
        next.y = r->Top;
        next.width = r->Right - r->Left;
        next.height = r->Bottom - r->Top;
    }
    next.maximized = maximized;
    if (state_.settings.Window == next) return;
    state_.settings.Window = next;
    if (auto st = state_.saveSettingsLocked(); !st) logf("window placement not saved: {}", st.error());
}

void ShellWindow::scheduleLayoutRefresh(const std::vector<std::chrono::milliseconds>& delays) {
    const auto now = TaskRunner::Clock::now();
    for (const auto delay : delays) tasks_.postAt(now + delay, [this] { refreshLayout(); });
}

void ShellWindow::refreshLayout() {
    const auto [w, v] = snapshot(*this);
    const int64_t now = unixMillisNow();
    // Read, then replace: two refreshes at the same moment may both nudge.
    if (w != 0 && layoutNudgeDue(now, lastLayoutNudgeMillis.load())) {
        lastLayoutNudgeMillis.store(now);
        nudgeWindowSize(w);
    }
    if (v) {
        v->dispatch([v] { v->eval(resources::layoutRefreshScript); });
    }
}

void ShellWindow::nudgeWindowSize(uintptr_t window) {
    auto& ws = windowSystem();
    if (window == 0 || !ws.isVisible(window)) return;
    const auto rect = ws.windowRectOf(window);
    if (!rect) return;
    const auto moves = layoutNudgeFor(*rect);
    if (!moves) return;
    ws.move(window, moves->wider, platform::Repaint::no);
    ws.move(window, moves->restore, platform::Repaint::yes);
}

// --- window events and commands ---------------------------------------------

uintptr_t ShellWindow::resolveTopLevelWindowHandle(uintptr_t handle) const {
    if (handle == 0) return 0;
    const uintptr_t root = windowSystem().rootAncestor(handle);
    return root != 0 ? root : handle;
}

void ShellWindow::setWindowHandle(uintptr_t handle) {
    const uintptr_t resolved = resolveTopLevelWindowHandle(handle);
    std::unique_lock lock(mu);
    hwnd = resolved;
}

namespace {

// What the client does with its window's events; UI thread. The shell is
// never released, so the window system may keep them to the end.
platform::WindowEvents windowEventsOf(ShellWindow& shell) {
    platform::WindowEvents events;
    events.closeRequested = [&shell] {
        if (shell.quitting()) return false; // the window goes
        shell.hideWindowDirect();           // hidden to the tray, not destroyed
        return true;
    };
    events.command = [&shell](uint32_t id) { return shell.handleNativeMenuCommand(id); };
    events.activated = [&shell] { shell.markIncomingSeen(); };
    return events;
}

} // namespace

Status ShellWindow::installWindowHook() {
    const uintptr_t w = snapshot(*this).hwnd;
    if (w == 0) return fail("window handle is not available");
    if (auto st = windowSystem().setWindowEvents(w, windowEventsOf(*this)); !st) return fail(st.error());
    std::vector<platform::KeyCommand> keys;
    for (const auto& command : desktopCommands()) {
        for (const auto k : command.keys) {
            if (!k.empty()) keys.push_back({std::string(k), command.id});
        }
    }
    windowSystem().setKeyCommands(std::move(keys));
    return {};
}

void ShellWindow::runDesktopScript(std::string_view script) {
    auto v = snapshot(*this).view;
    if (!v) return;
    v->dispatch([v, wrapped = wrapDesktopScript(script)] { v->eval(wrapped); });
}

void ShellWindow::navigateDesktopPath(std::string_view path) {
    runDesktopScript(desktopNavigationScript(path, WhenAlreadyThere::navigate));
}

bool ShellWindow::handleNativeMenuCommand(uint32_t id) {
    const auto command = nativeCommandFor(id);
    if (!command) return false;
    switch (command->kind) {
    case NativeCommand::Kind::navigate: navigateDesktopPath(command->text); break;
    case NativeCommand::Kind::script: runDesktopScript(command->text); break;
    case NativeCommand::Kind::showWindow: showWindow(); break;
    case NativeCommand::Kind::hideWindow: hideWindow(); break;
    case NativeCommand::Kind::zoomIn: changeZoom(1); break;
    case NativeCommand::Kind::zoomOut: changeZoom(-1); break;
    case NativeCommand::Kind::zoomReset: changeZoom(0); break;
    case NativeCommand::Kind::find: openFind(); break;
    case NativeCommand::Kind::about: {
        const uintptr_t owner = snapshot(*this).hwnd;
        platform::showInfoMessageBox(owner, kAboutTitle, kAboutText);
        break;
    }
    }
    return true;
}

// --- incoming requests -------------------------------------------------------

bool ShellWindow::needsIncomingReveal() {
    const uintptr_t w = snapshot(*this).hwnd;
    if (w == 0) return windowHidden.load();
    if (windowHidden.load()) return true;
    auto& ws = windowSystem();
    if (!ws.isVisible(w)) return true;
    return ws.isMinimized(w);
}

void ShellWindow::revealIncomingChat() {
    if (!needsIncomingReveal()) return;
    revealChat();
}

void ShellWindow::revealChat() {
    showWindow();
    const std::string navigation = desktopNavigationScript("/chat", WhenAlreadyThere::skip);
    runDesktopScript(wrapDesktopScript(navigation) + " setTimeout(() => { " + navigation + " }, 180);");
}

std::string incomingKindTitle(std::string_view kind) {
    if (kind == "chat") return "Chat";
    if (kind == "audio_call") return "Audio call";
    if (kind == "video_call") return "Video call";
    if (kind == "screen_share") return "Screen share";
    return "Incoming request";
}

void ShellWindow::announceIncoming(std::string_view kind, std::string_view text) {
    std::shared_ptr<platform::Tray> t;
    {
        std::shared_lock lock(mu);
        t = tray;
    }
    if (!t) return;
    // The page's dialog ends its sentence with a full stop, the poll's text
    // does not: one form whichever saw the request first.
    std::string_view body = trimSpace(text);
    if (body.ends_with('.')) body.remove_suffix(1);
    const std::string title = incomingKindTitle(kind);
    if (auto st = t->notify(title, body, [this] { revealChat(); }); !st) {
        logf("incoming request notification failed: {}", st.error());
    }
    markIncomingUnseen(title + ": " + std::string(body));
}

namespace {

// The tray and the window's taskbar button as the unseen state says, on
// `tasks` (in order, so the last change wins); the taskbar's part on the UI
// thread.
void showIncomingAttention(ShellWindow& shell, TaskRunner& tasks) {
    tasks.post([&shell] {
        std::shared_ptr<platform::Tray> t;
        std::shared_ptr<platform::WebView> view;
        uintptr_t window = 0;
        {
            std::shared_lock lock(shell.mu);
            t = shell.tray;
            view = shell.view;
            window = shell.hwnd.load();
        }
        const bool on = shell.incomingUnseen.load();
        std::string unseen;
        if (on) {
            std::lock_guard lock(shell.unseenMu);
            unseen = shell.unseenText;
        }
        if (t) {
            t->setAttention(on);
            t->setTooltip(on ? "Morvia Community - " + unseen : "Morvia Community");
        }
        if (view && window != 0) {
            view->dispatch([&shell, window, on, unseen] {
                shell.windowSystem().setTaskbarMark(window, on, on ? "Unread: " + unseen : std::string());
            });
        }
    });
}

} // namespace

void ShellWindow::markIncomingUnseen(std::string_view text) {
    {
        std::lock_guard lock(unseenMu);
        unseenText = text;
    }
    incomingUnseen.store(true);
    showIncomingAttention(*this, tasks_);
}

void ShellWindow::markIncomingSeen() {
    // Called for every activation: only a change reaches the tray.
    if (incomingUnseen.exchange(false)) showIncomingAttention(*this, tasks_);
}

// --- window icon -------------------------------------------------------------

void ShellWindow::applyWindowIconDirect() {
    const uintptr_t w = snapshot(*this).hwnd;
    if (w == 0) return;
    const auto apply = [this, w](const std::filesystem::path& path) {
        const std::string text = platform::pathToUtf8(path);
        if (text.find('\0') != std::string::npos) {
            logf("window icon path conversion failed: {}", Error("the path holds a NUL character"));
            return;
        }
        auto applied = windowSystem().setWindowIcon(w, path);
        if (!applied) {
            if (applied.error().osCode() == 0) {
                logf("window icon load failed for {}", text);
            } else {
                logf("window icon load failed: {}", applied.error());
            }
        }
    };
    if (auto path = ensureStyle2IconFile(state_.repoRoot); !path) {
        logf("window icon preparation failed: {}", path.error());
    } else {
        apply(*path);
    }
}

} // namespace morvia
