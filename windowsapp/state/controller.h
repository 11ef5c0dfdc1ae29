// The one controller object of the process. Every subsystem works through
// its fields and methods. Built once at start-up, published through
// activeController, and never released or replaced.
//
// The window, the tray and the page's requests are the shell's own
// (shell/shell_window.h), which reaches this state through its methods.
//
// Locking: `mu` guards proxyURL and proxyAccessCookie; `settingsMu` guards
// settings. The two are never held together, neither is re-entrant, and
// neither is held while the web view, the tray or the network is called.
// The atomics are used without either lock.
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
#include "core/reachability.h"
#include "core/task_runner.h"
#include "core/wake_signal.h"
#include "state/policies.h"
#include "state/settings.h"

namespace morvia {

class appController final : public TenantChoices {
public:
    // Written once before publication, read-only afterwards.
    std::filesystem::path repoRoot;
    // What the machine's administrator set (state/policies.h); the
    // settings file's choices give way to it.
    Policies policies;

    mutable std::shared_mutex mu;
    std::string proxyURL; // guarded by mu; never ends in "/"
    // "name=secret" pair that the proxy requires on every request; guarded
    // by mu. Never logged.
    std::string proxyAccessCookie;

    std::atomic<int64_t> lastIncomingRequestID{0};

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
    // the site address is not valid, which nothing saved belongs to. Read
    // afresh on each call, since the site comes from the environment. Any
    // thread.
    std::string secretSiteOf(std::string_view key) const;
    // Called for every saved secret found to belong to another site: the
    // first call of the run logs the change of site address, once. Any thread.
    void noteSecretOfOtherSite(std::string_view savedFor, std::string_view now) const;
    mutable std::atomic<bool> siteChangeLogged{false};

    appController() = default;
    appController(const appController&) = delete;
    appController& operator=(const appController&) = delete;
    // Stops the background tasks (the process's controller is never
    // destroyed; test controllers are).
    ~appController();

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

    // Session cookie store (credentials/session_cookie.cpp). `slug` names the
    // community a request was sent for; nothing means the chosen one. The
    // proxy always passes the community it resolved for the request, so an
    // answer that arrives after the user switched communities is stored
    // under the community it came from.
    std::string savedSession() const;
    std::string savedSessionFor(std::optional<std::string_view> slug) const;
    // Stores (or, for a blank value, removes) a community's session and
    // writes the settings file when anything changed (a failed write is
    // logged). Returns whether the stored settings changed. Writes a file:
    // not for the proxy's I/O threads.
    void setSavedSession(std::string_view value);
    bool setSavedSessionFor(std::optional<std::string_view> slug, std::string_view value);
    // The single Cookie line an outgoing request must carry so that the
    // saved session wins; nothing when the request may stay as it is.
    std::optional<std::string> applySavedSessionCookie(const std::vector<std::string>& cookieLines,
                                                       std::optional<std::string_view> slug = std::nullopt) const;
    // Stores the first session cookie a response sets and asks for a
    // presence ping (at most one in flight and one per 10 s). Writes a file
    // when the session changed: not for the proxy's I/O threads.
    void captureSessionFromResponse(const std::vector<std::string>& setCookieLines,
                                    std::optional<std::string_view> slug = std::nullopt);

    // Asked for whenever a response carries the community's session: the
    // presence layer's throttled ping, wired in by the composition root
    // before publication (empty: nothing happens). Must only queue work.
    std::function<void()> presencePing;
    void requestPresencePing() const {
        if (presencePing) presencePing();
    }

    // Presence pings asked for by session captures: at most one queued or
    // in flight, and at most one started per 10 s (presence/presence.cpp).
    struct PingThrottle {
        std::mutex mu;
        bool queued = false;
        TaskRunner::Clock::time_point lastStart{};
    } pingThrottle;

    // Whether the site can be reached, shared by the incoming poll and the
    // presence heartbeat: one pair of "unreachable" / "reachable again" log
    // lines for both, and one backoff that both wait out. Any thread.
    Reachability siteReach;
    // Who acts at once when the machine wakes or the network comes back:
    // the poll and the heartbeat, and whatever else must look again. A
    // subscriber only posts work (see core/wake_signal.h). Any thread.
    WakeSignal wakeEvents;
    // "Check now": the backoff's next attempt is due at once and every
    // subscriber of wakeEvents is told. Any thread; never blocks beyond the
    // subscribers' own short calls. The system's watchers call it on resume
    // and when the network comes back.
    void checkNow(WakeReason reason = WakeReason::asked) {
        siteReach.retryNow();
        wakeEvents.notify(reason);
    }

    // Background work of the client (layout refreshes, presence pings, the
    // local server's watcher, the tray's uninstall entry). The shutdown stops
    // it, which joins its thread, before the log is detached; the destructor
    // stops it before anything else goes.
    TaskRunner tasks;
    // Questions to the user a page asks for (permissions), one at a time on
    // a thread of their own, so `tasks` go on while a box waits for the
    // user. Stopped and joined with `tasks`; a question still queued then is
    // dropped unasked (the web view denies what it never got an answer for).
    TaskRunner questions;
};

// The process-wide controller; set once by start-up, never cleared.
extern std::atomic<appController*> activeController;

} // namespace morvia
