// The state the client's layers share: the settings record, the community
// selection and the saved sessions' data, the site, the proxy's address. Owned
// by the composition root (app/client.h), built once at start-up and never
// released or replaced. The window's fields and methods are still here
// until the shell has an object of its own.
//
// Locking: `mu` guards view and proxyURL; `settingsMu`
// guards settings. The two are never held together, neither is re-entrant,
// and neither is held while the web view, the tray or the network is called.
// The atomics are used without either lock (hwnd is written under `mu`
// but read without it).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "communities/chooser.h"
#include "communities/tenant.h"
#include "core/rate_limit.h"
#include "core/task_runner.h"
#include "state/policies.h"
#include "state/settings.h"

namespace morvia {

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

class appController final : public TenantChoices {
public:
    // Written once before publication, read-only afterwards.
    std::filesystem::path repoRoot;
    // What the machine's administrator set (state/policies.h); the
    // settings file's choices give way to it.
    Policies policies;
    // Where the hosted site is: the policy's address, fixed by start-up
    // with the policies, or (no policy) the environment's, read on each use.
    // Every request, sign-in and saved secret asks it for the site.
    SiteAddress site;

    mutable std::shared_mutex mu;
    std::shared_ptr<platform::WebView> view; // guarded by mu
    std::atomic<uintptr_t> hwnd{0};          // written under mu
    std::string proxyURL;                    // guarded by mu; never ends in "/"
    // "name=secret" pair that the proxy requires on every request; guarded
    // by mu. Never logged.
    std::string proxyAccessCookie;

    // The tray, once started; guarded by mu. quit() ends it directly while
    // no web view exists yet.
    std::shared_ptr<platform::Tray> tray;
    // The window system the shell calls; null means the platform's own.
    // Written before publication (tests put a stand-in here).
    platform::NativeWindowSystem* windowSystemOverride = nullptr;

    std::atomic<bool> allowClose{false};
    std::atomic<bool> windowHidden{false};
    std::atomic<int64_t> lastLayoutNudgeMillis{0};

    // Written once by loadSettings, before any other thread exists.
    std::filesystem::path settingsPath;
    mutable std::shared_mutex settingsMu;
    appSettings settings; // guarded by settingsMu
    bool settingsRetired = false; // guarded by settingsMu; see clearSettings
    // What the file holds for each community's session (state/settings.cpp):
    // the sealed blob in hexadecimal and, once opened or sealed in this run,
    // the session it seals. A blob that did not open (no Secret Service at
    // the moment, or a blob moved from another community) has no value: it
    // is written back unchanged until its community gets a session again.
    struct SealedSession {
        std::string hex;
        std::optional<std::string> value;
    };
    std::map<std::string, SealedSession> sessionSeals; // guarded by settingsMu

    // Whether the upstream is the local development server rather than
    // the hosted site; written once by start-up before the settings load.
    bool localUpstream = false;
    // The site a community's saved secrets (its session, its stored
    // sign-in) belong to: the origin its requests go to
    // (hostedCommunityOrigin), or kLocalSecretSite in local mode; "" when
    // the site address is not valid, which nothing saved belongs to. Asked
    // afresh on each call (without a policy the site is the environment's).
    // Any thread.
    std::string secretSiteOf(std::string_view key) const;
    // Called for every saved secret found to belong to another site: the
    // first call of the run logs the change of site address, once. Any thread.
    void noteSecretOfOtherSite(std::string_view savedFor, std::string_view now) const;
    mutable std::atomic<bool> siteChangeLogged{false};

    // Written once by the tray's ready handler, before its listeners start.
    std::shared_ptr<platform::TrayMenuItem> menuShow, menuHide, menuUninstall, menuQuit;
    std::shared_ptr<platform::TrayMenuItem> menuStartAtSignIn; // a check item
    // "Restart to update": made hidden when this copy updates itself
    // (updatesOffered, set before the tray starts), shown once an update is
    // downloaded and verified; a click runs restartToUpdate on `tasks`.
    std::shared_ptr<platform::TrayMenuItem> menuRestartToUpdate;
    bool updatesOffered = false;
    std::function<void()> restartToUpdate;

    appController() = default;
    appController(const appController&) = delete;
    appController& operator=(const appController&) = delete;

    void setWebView(std::shared_ptr<platform::WebView> v);
    // The web view's navigation filter (shell/links.cpp), UI thread: true
    // keeps a navigation or new window in the window; otherwise it was
    // handed to the user's default program (only for the user's gesture,
    // at most one a second) or refused, and logged.
    bool keepNavigation(const platform::NavigationRequest& request);
    platform::NativeWindowSystem& windowSystem() const;
    // Stores `address` without surrounding white space and trailing "/".
    void setProxyURL(std::string_view address);
    std::string desktopProxyURL() const;
    void setProxyAccessCookie(std::string cookie);
    std::string desktopProxyAccessCookie() const;

    // Settings file operations (settings.cpp). `tenantFromCredentials`
    // names the community of the stored sign-in, if any; it is asked only
    // when the file has no chosen community. Sealed sessions are opened
    // (one that does not open is logged and left out); a file with sessions
    // in the clear (an earlier version's) is rewritten sealed at once.
    using TenantFinder = std::function<std::optional<std::string>()>;
    Status loadSettings(const TenantFinder& tenantFromCredentials = {});
    // Caller holds the write lock of settingsMu. Refused once the settings
    // were retired. A new or changed session is sealed here (on Linux a
    // Secret Service call, made under the lock); one that cannot be sealed is
    // left out of the file and logged, never written in the clear.
    Status saveSettingsLocked();
    // Forgets the settings and removes the file. `retire` (the uninstall)
    // also refuses every later save, so nothing running late (a session
    // capture, a community switch) writes the file again.
    void clearSettings(bool retire = false);

    // Whether the client registers itself to start at sign-in (on unless
    // the user turned it off, or as a policy forces it); the choice is kept
    // in the settings file. A failed write keeps the in-memory choice for
    // this run. Refused while a policy decides.
    bool startAtSignIn() const;
    Status setStartAtSignIn(bool on);
    // The page zoom kept in the settings file (1 when none). Setting 1
    // removes the key. A failed write keeps the in-memory value.
    double zoomLevel() const;
    Status setZoomLevel(double zoom);

    // Community selection (state/selection.cpp). Readers take the
    // settings read lock briefly; changes hold the write lock through the
    // file write. A failed write keeps the in-memory change.
    bool isTenantConfigured() const;
    std::string currentTenantSlug() const override;
    Result<std::string> currentHostedDesktopAppURL() const;
    RecentTenantList recentTenants() const override;
    // A policy's community: the only one selectable.
    std::optional<std::string> fixedTenant() const override { return policies.community; }
    Result<TenantSelection> updateTenantSelection(std::string_view community) override;
    Status removeRecentTenant(std::string_view community) override;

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

    // Until the shell's methods leave this class for a shell object that
    // takes them by constructor: the composition root's runners (owned and
    // stopped by app/client.h) and the callbacks it wires, as those methods
    // reach them. Set before publication; the runners are never null in a
    // client (a bare state built by a test has none).
    TaskRunner* tasks = nullptr;
    TaskRunner* questions = nullptr;
    // The uninstall flow; the tray's entry runs it on `tasks`.
    std::function<void()> uninstall;
    // Registers (true) or removes (false) the start at sign-in; the tray's
    // check item runs it on `tasks`.
    std::function<void(bool)> applyStartAtSignIn;
};

} // namespace morvia
