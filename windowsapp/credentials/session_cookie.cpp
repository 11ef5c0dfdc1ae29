#include "credentials/session_cookie.h"

#include <mutex>

#include "base/text.h"
#include "communities/tenant.h"
#include "communities/tenant_lists.h"
#include "core/log.h"
#include "net/cookies.h"
#include "state/controller.h"

namespace morvia {

std::string responseSessionCookie(const std::vector<std::string>& setCookieLines) {
    for (const net::Cookie& c : net::parseSetCookies(setCookieLines)) {
        if (c.name == kSessionCookieName) return std::string(trimSpace(c.value));
    }
    return {};
}

namespace {

// The session key of `slug`, or of the chosen community when none is given,
// as named on `site`. Caller holds settingsMu (either mode).
std::string sessionKeyLocked(const appSettings& settings, const std::optional<std::string_view>& slug,
                             const SiteAddress& site) {
    return tenantSessionKey(slug ? *slug : std::string_view(settings.TenantSlug), site);
}

} // namespace

std::string savedSession(const appController& state) { return savedSessionFor(state, std::nullopt); }

std::string savedSessionFor(const appController& state, std::optional<std::string_view> slug) {
    std::shared_lock lock(state.settingsMu);
    const appSettings& settings = state.settings;
    if (settings.TenantSessions.empty()) return {};
    auto it = settings.TenantSessions.find(sessionKeyLocked(settings, slug, state.site));
    return it == settings.TenantSessions.end() ? std::string() : std::string(trimSpace(it->second));
}

void setSavedSession(appController& state, std::string_view value) { setSavedSessionFor(state, std::nullopt, value); }

bool setSavedSessionFor(appController& state, std::optional<std::string_view> slug, std::string_view value) {
    std::unique_lock lock(state.settingsMu);
    // After the uninstall removed the settings, a late answer must not bring
    // a session back, not even in memory.
    if (state.settingsRetired) return false;
    appSettings& settings = state.settings;
    appSettings next = settings;
    const std::string trimmed(trimSpace(value));
    const std::string key = sessionKeyLocked(next, slug, state.site);
    if (!trimmed.empty()) next.TenantSessions[key] = trimmed;
    else next.TenantSessions.erase(key);
    next.SavedSession.clear();
    next.RememberLogin = hasTenantSessions(next.TenantSessions);
    // Sites may send the same session on many answers: only a change costs
    // a file write.
    if (next == settings) return false;
    settings = std::move(next);
    if (auto st = state.saveSettingsLocked(); !st) logf("settings save failed: {}", st.error());
    return true;
}

std::optional<std::string> applySavedSessionCookie(const appController& state,
                                                   const std::vector<std::string>& cookieLines,
                                                   std::optional<std::string_view> slug) {
    const std::string saved = savedSessionFor(state, slug);
    if (saved.empty()) return std::nullopt;
    for (const net::Cookie& c : net::parseRequestCookies(cookieLines)) {
        if (c.name != kSessionCookieName) continue;
        if (trimSpace(c.value) == saved) return std::nullopt;
        break;
    }
    return net::upsertRequestCookie(cookieLines, kSessionCookieName, saved);
}

bool captureSessionFromResponse(appController& state, const std::vector<std::string>& setCookieLines,
                                std::optional<std::string_view> slug) {
    for (const net::Cookie& c : net::parseSetCookies(setCookieLines)) {
        if (c.name != kSessionCookieName) continue;
        setSavedSessionFor(state, slug, c.value);
        return true;
    }
    return false;
}

} // namespace morvia
