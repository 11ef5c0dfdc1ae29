// The state the client's layers share: the settings record and its lock,
// the community selection, the saved sessions' data, the site address, the
// proxy's address. Owned by the composition root (app/client.h), built once
// at start-up and never released or replaced. What one layer alone keeps
// is that layer's: the window, the tray and the page's requests the
// shell's (shell/shell_window.h), presence's its own
// (presence/presence.h); the saved sessions are read and written through
// credentials/session_cookie.h.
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
#include "communities/tenant.h"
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
    // Where the hosted site is: the policy's address, fixed by start-up
    // with the policies, or (no policy) the environment's, read on each use.
    // Every request, sign-in and saved secret asks it for the site, and
    // every community's slug, name and host for the base domain.
    SiteAddress site;

    mutable std::shared_mutex mu;
    std::string proxyURL; // guarded by mu; never ends in "/"
    // "name=secret" pair that the proxy requires on every request; guarded
    // by mu. Never logged.
    std::string proxyAccessCookie;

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

    appController() = default;
    appController(const appController&) = delete;
    appController& operator=(const appController&) = delete;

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
};

} // namespace morvia
