// The shell's own object: the main window, the tray and its menu, the page's
// requests to the desktop, and quitting. It owns their state (the window and
// tray handles, the web view, the hidden flag, the menu items, the page's
// limits and questions, the closing flag) and reaches the shared client
// state (settings, selection, the proxy's address) through the
// appController it is given. Built once by the composition root (app/),
// which wires its callbacks before the tray starts, and never released
// there; the window system and the tray keep handlers that hold it.
//
// Its methods are defined in the shell's files by job: shell/window.cpp
// (placement, visibility, layout, window events and commands, incoming
// requests, the icon), zoom.cpp, downloads.cpp, page_requests.cpp,
// links.cpp, tray_menu.cpp, quit.cpp; construction in shell_window.cpp.
//
// Locking: `mu` guards view and tray (hwnd is written under it but read
// without it). It is never held together with the state's locks, is not
// re-entrant, and is not held while the web view, the tray or the window
// system is called. The atomics are used without it. Background work goes
// to the `tasks` and `questions` runners it was given (the client's,
// app/client.h), which its destructor stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/rate_limit.h"
#include "core/task_runner.h"

namespace morvia {

class appController;

namespace platform {
enum class Permission;
struct NavigationRequest;
class WebView;
class Tray;
class TrayMenuItem;
class NativeWindowSystem;
} // namespace platform

struct windowRect;
struct windowBounds;

class ShellWindow final {
public:
    // `state` and both runners must outlive the shell. Background work of the
    // shell (layout refreshes, the tray's uninstall and sign-in entries, the
    // unseen badge) runs on `tasks`; the page's permission questions, which
    // wait for the user, on `questions`.
    ShellWindow(appController& state, TaskRunner& tasks, TaskRunner& questions);
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;
    // Stops both runners first, since their tasks hold the shell (the
    // process's shell is never destroyed; test shells are).
    ~ShellWindow();

    mutable std::shared_mutex mu;
    std::shared_ptr<platform::WebView> view; // guarded by mu
    std::atomic<uintptr_t> hwnd{0};          // written under mu
    // The tray, once started; guarded by mu. quit() ends it directly while
    // no web view exists yet.
    std::shared_ptr<platform::Tray> tray;
    // The window system the shell calls; null means the platform's own.
    // Written before the window exists (tests put a stand-in here).
    platform::NativeWindowSystem* windowSystemOverride = nullptr;

    // Set by the first quit() (or as the session ends) and never reset;
    // while it is false a request to close the window hides it instead.
    std::atomic<bool> allowClose{false};
    // Whether the client is ending (quit() was called, or the session ends).
    // Any thread.
    bool quitting() const { return allowClose.load(); }
    // The same, for the requests and waits that end early once it turns
    // true (the local server's readiness wait, the automatic sign-in).
    const std::atomic<bool>* quittingFlag() const { return &allowClose; }

    // Whether the window was last hidden (set before the window system acts,
    // so a click meanwhile toggles from the new state).
    std::atomic<bool> windowHidden{false};
    // When the last layout nudge ran, in Unix milliseconds (0: never).
    std::atomic<int64_t> lastLayoutNudgeMillis{0};

    // Written once by the tray's ready handler, before its listeners start.
    std::shared_ptr<platform::TrayMenuItem> menuShow, menuHide, menuUninstall, menuQuit;
    std::shared_ptr<platform::TrayMenuItem> menuStartAtSignIn; // a check item

    // The uninstall flow, wired in by the composition root before the tray
    // starts; the tray's entry runs it on `tasks`.
    std::function<void()> uninstall;
    // Registers (true) or removes (false) the start at sign-in, wired in
    // by the composition root; the tray's check item runs it on `tasks`.
    std::function<void(bool)> applyStartAtSignIn;

    // "Restart to update" (shell/tray_menu.cpp). Offered before the tray
    // starts when this copy updates itself: the item is then added hidden,
    // and a click runs `restart` on `tasks`. showRestartToUpdate shows it
    // once an update is ready; false when there is no such item (no tray,
    // or not offered). It runs on `tasks`, after the tray's ready handler,
    // which adds the item there.
    void offerRestartToUpdate(std::function<void()> restart);
    bool showRestartToUpdate();

    void setWebView(std::shared_ptr<platform::WebView> v);
    // The tray once started, else null; any thread.
    std::shared_ptr<platform::Tray> currentTray() const;
    // The web view's navigation filter (shell/links.cpp), UI thread: true
    // keeps a navigation or new window in the window; otherwise it was
    // handed to the user's default program (only for the user's gesture,
    // at most one a second) or refused, and logged.
    bool keepNavigation(const platform::NavigationRequest& request);
    platform::NativeWindowSystem& windowSystem() const;

    // Ending the client (shell/quit.cpp): any thread, any number of times;
    // only the first call acts.
    void quit();

    // Window placement and visibility (shell/window.cpp). The plain forms
    // queue the direct form on the UI thread (or run it on the caller's
    // thread while no web view exists); the direct forms run on the UI
    // thread or during start-up. No-ops without a window handle.
    void showWindow();
    void hideWindow();
    void toggleWindow();
    void showWindowDirect();
    void hideWindowDirect();
    void applyInitialWindowBounds();
    windowBounds recommendedWindowBounds() const;
    windowRect currentWorkArea() const;
    // One refresh per delay, run on `tasks` (dropped once the shutdown
    // stopped it).
    void scheduleLayoutRefresh(const std::vector<std::chrono::milliseconds>& delays);
    void refreshLayout();
    void nudgeWindowSize(uintptr_t window);

    // Window events and native commands (shell/window.cpp).
    void setWindowHandle(uintptr_t handle);
    uintptr_t resolveTopLevelWindowHandle(uintptr_t handle) const;
    // The window's events, which run on the UI thread (close requested:
    // hidden unless quitting; a native command; activated: the incoming
    // request is seen), and its keyboard shortcuts, set on the window
    // system for `hwnd`. The error: no window handle yet, or the window
    // system's.
    Status installWindowHook();
    // Runs the native command `id`; false for an identifier not in the
    // command table.
    bool handleNativeMenuCommand(uint32_t id);
    void navigateDesktopPath(std::string_view path);
    // Queues `script` (wrapped in a function) for the current page; nothing
    // without a web view or once it is closing.
    void runDesktopScript(std::string_view script);

    // Page zoom (shell/zoom.cpp): one step in (`direction` > 0) or out
    // (< 0) along the zoom levels, or back to actual size (0); kept in the
    // settings and applied to the web view. Any thread.
    // zoomChangedByView keeps a zoom the web view carried out itself (a
    // gesture of its own), as it is.
    void changeZoom(int direction);
    void zoomChangedByView(double factor);
    // Applies the kept zoom to a new web view; UI thread, before it shows.
    void applySavedZoom(platform::WebView& view);
    // Opens the web view's find bar; any thread.
    void openFind();

    // Downloads (shell/downloads.cpp), on the UI thread. The file a page's
    // download is saved to: reserved in the user's Downloads folder under
    // the suggested name made safe, never replacing anything. And its end:
    // a notification "Downloaded NAME" whose click opens the folder (never
    // the file); a failed download's file is removed and the failure
    // logged.
    // A download without the user's gesture, and each after the first
    // kDownloadsPerPage of a page, is asked about first (a question box
    // naming the community's site and the file); No cancels it.
    Result<std::filesystem::path> reserveDownload(std::string_view suggestedName, bool userGesture);
    static constexpr int kDownloadsPerPage = 3;
    int downloadsOnPage = 0; // UI thread; since the page started
    // A page's permission request and notification (shell/page_requests.cpp),
    // on the UI thread. Notifications are allowed for the proxy's origin
    // only; camera, microphone, screen and location are asked of the user
    // (a question box naming the origin, on a thread of its own); any
    // other kind is refused. Page notifications show as the client's own;
    // a click shows the window and tells the page.
    void decidePermission(platform::Permission permission, const std::string& origin,
                          std::function<void(bool)> answer);
    // A new top-level page (UI thread): the Noes given on the last one no
    // longer hold, and its downloads are counted afresh.
    void pageStarted();
    void showPageNotification(const std::string& title, const std::string& body, std::function<void()> clicked);
    void downloadFinished(const std::filesystem::path& file, const Status& result);

    // Keeps the window's bounds and maximised state in the settings file
    // (written only when they changed); nothing for a window that is not
    // shown or is minimised. UI thread: on hiding and at the end of the run.
    void rememberWindowPlacement();

    // Incoming requests (shell/window.cpp): callable from the UI thread and
    // from the poll's task.
    bool needsIncomingReveal();
    void revealIncomingChat();
    // Shows the window on the chat page, whatever its state.
    void revealChat();
    // A system notification through the tray (none without one); clicking
    // it reveals the chat. Failures are logged.
    void announceIncoming(std::string_view kind, std::string_view text);

    // An incoming request announced while the window was out of sight and
    // not seen since: the tray shows its badge, and its tooltip names the
    // request, until the window is next activated (by the user, or by the
    // reveal where the desktop lets it take the focus). Any thread; the
    // tray is updated on `tasks`, always to the latest state.
    std::atomic<bool> incomingUnseen{false};
    std::mutex unseenMu;
    std::string unseenText; // guarded by unseenMu
    void markIncomingUnseen(std::string_view text);
    void markIncomingSeen();

    // Window icon (shell/window.cpp): UI thread, once, at start-up.
    void applyWindowIconDirect();

    // Tray handlers (shell/tray_menu.cpp).
    void onTrayReady();
    void onTrayExit();

    // What a page may ask of the client again and again: the limits of the
    // page functions that show notifications or raise the window (and
    // write the log), of leaving the app for the default program, and of
    // the log lines refusals write. Any thread.
    struct PageLimits {
        RateLimit notifications{5, std::chrono::seconds(3)};
        RateLimit reveals{5, std::chrono::seconds(2)};
        RateLimit externalOpens{1, std::chrono::seconds(1)};
        RateLimit refusalLines{5, std::chrono::seconds(10)};
    } pageLimits;

    // Permission questions (shell/page_requests.cpp): one box per kind at
    // a time, repeats folded into it, and a No kept for the rest of the
    // page it was given on.
    struct PermissionAsking {
        std::mutex mu;
        uint64_t page = 0; // guarded by mu; counts top-level pages
        // guarded by mu: the answers waiting on the box of each kind
        std::map<platform::Permission, std::vector<std::function<void(bool)>>> waiting;
        std::map<platform::Permission, uint64_t> refusedOnPage; // guarded by mu
    } permissionAsking;

private:
    // The tray's "Restart to update" (see offerRestartToUpdate). The item is
    // written once by the tray's ready handler; the other two before the
    // tray starts.
    std::shared_ptr<platform::TrayMenuItem> menuRestartToUpdate;
    bool updatesOffered = false;
    std::function<void()> restartToUpdate;

    appController& state_;
    TaskRunner& tasks_;
    TaskRunner& questions_;
};

} // namespace morvia
