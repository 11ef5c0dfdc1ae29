#include "credentials/session_cookie.h"

#include <mutex>

#include "communities/tenant.h"
#include "communities/tenant_lists.h"
#include "core/controller.h"
#include "core/log.h"
#include "core/text.h"
#include "net/cookies.h"
#include "presence/presence.h"
#include "proxy/header_rewrite.h"

namespace morvia {

std::string responseSessionCookie(const std::vector<std::string>& setCookieLines) {
    for (const net::Cookie& c : net::parseSetCookies(setCookieLines)) {
        if (c.name == kSessionCookieName) return std::string(trimSpace(c.value));
    }
    return {};
}

std::string appController::savedSession() const {
    std::shared_lock lock(settingsMu);
    if (settings.TenantSessions.empty()) return {};
    auto it = settings.TenantSessions.find(tenantSessionKey(settings.TenantSlug));
    return it == settings.TenantSessions.end() ? std::string() : std::string(trimSpace(it->second));
}

void appController::setSavedSession(std::string_view value) {
    std::unique_lock lock(settingsMu);
    const std::string trimmed(trimSpace(value));
    const std::string key = tenantSessionKey(settings.TenantSlug);
    if (!trimmed.empty()) settings.TenantSessions[key] = trimmed;
    else settings.TenantSessions.erase(key);
    settings.SavedSession.clear();
    settings.RememberLogin = hasTenantSessions(settings.TenantSessions);
    if (auto st = saveSettingsLocked(); !st) logf("settings save failed: {}", st.error());
}

std::optional<std::string> appController::applySavedSessionCookie(const std::vector<std::string>& cookieLines) const {
    const std::string saved = savedSession();
    if (saved.empty()) return std::nullopt;
    for (const net::Cookie& c : net::parseRequestCookies(cookieLines)) {
        if (c.name != kSessionCookieName) continue;
        if (trimSpace(c.value) == saved) return std::nullopt;
        break;
    }
    return upsertRequestCookie(cookieLines, kSessionCookieName, saved);
}

void appController::captureSessionFromResponse(const std::vector<std::string>& setCookieLines) {
    for (const net::Cookie& c : net::parseSetCookies(setCookieLines)) {
        if (c.name != kSessionCookieName) continue;
        setSavedSession(c.value);
        triggerDesktopPresencePing(*this);
        return;
    }
}

} // namespace morvia
