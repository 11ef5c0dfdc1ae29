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

// The session key of `slug`, or of the chosen community when none is given.
// Caller holds settingsMu (either mode).
std::string sessionKeyLocked(const appSettings& settings, const std::optional<std::string_view>& slug) {
    return tenantSessionKey(slug ? *slug : std::string_view(settings.TenantSlug));
}

} // namespace

std::string appController::savedSession() const { return savedSessionFor(std::nullopt); }

std::string appController::savedSessionFor(std::optional<std::string_view> slug) const {
    std::shared_lock lock(settingsMu);
    if (settings.TenantSessions.empty()) return {};
    auto it = settings.TenantSessions.find(sessionKeyLocked(settings, slug));
    return it == settings.TenantSessions.end() ? std::string() : std::string(trimSpace(it->second));
}

void appController::setSavedSession(std::string_view value) { setSavedSessionFor(std::nullopt, value); }

bool appController::setSavedSessionFor(std::optional<std::string_view> slug, std::string_view value) {
    std::unique_lock lock(settingsMu);
    // After the uninstall removed the settings, a late answer must not bring
    // a session back, not even in memory.
    if (settingsRetired) return false;
    appSettings next = settings;
    const std::string trimmed(trimSpace(value));
    const std::string key = sessionKeyLocked(next, slug);
    if (!trimmed.empty()) next.TenantSessions[key] = trimmed;
    else next.TenantSessions.erase(key);
    next.SavedSession.clear();
    next.RememberLogin = hasTenantSessions(next.TenantSessions);
    // Sites may send the same session on many answers: only a change costs
    // a file write.
    if (next == settings) return false;
    settings = std::move(next);
    if (auto st = saveSettingsLocked(); !st) logf("settings save failed: {}", st.error());
    return true;
}

std::optional<std::string> appController::applySavedSessionCookie(const std::vector<std::string>& cookieLines,
                                                                  std::optional<std::string_view> slug) const {
    const std::string saved = savedSessionFor(slug);
    if (saved.empty()) return std::nullopt;
    for (const net::Cookie& c : net::parseRequestCookies(cookieLines)) {
        if (c.name != kSessionCookieName) continue;
        if (trimSpace(c.value) == saved) return std::nullopt;
        break;
    }
    return net::upsertRequestCookie(cookieLines, kSessionCookieName, saved);
}

void appController::captureSessionFromResponse(const std::vector<std::string>& setCookieLines,
                                               std::optional<std::string_view> slug) {
    for (const net::Cookie& c : net::parseSetCookies(setCookieLines)) {
        if (c.name != kSessionCookieName) continue;
        setSavedSessionFor(slug, c.value);
        requestPresencePing();
        return;
    }
}

} // namespace morvia
