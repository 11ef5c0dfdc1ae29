#include "app/proxy_link.h"

#include "credentials/auto_login.h"
#include "credentials/credential_store.h"
#include "credentials/session_cookie.h"
#include "state/controller.h"

namespace morvia {

std::string ProxyLink::currentCommunity() const { return state_.currentTenantSlug(); }

bool ProxyLink::communityChosen() const { return state_.isTenantConfigured(); }

const SiteAddress& ProxyLink::site() const { return state_.site; }

std::string ProxyLink::savedSessionFor(std::string_view community) const {
    return morvia::savedSessionFor(state_, community);
}

std::optional<std::string> ProxyLink::sessionCookieLine(const std::vector<std::string>& cookieLines,
                                                        std::string_view community) const {
    return applySavedSessionCookie(state_, cookieLines, community);
}

void ProxyLink::sessionSeen() {
    if (presencePing_) presencePing_();
}

void ProxyLink::captureSession(const std::vector<std::string>& setCookieLines, std::string_view community) {
    if (captureSessionFromResponse(state_, setCookieLines, community)) sessionSeen();
}

Status ProxyLink::saveSignIn(std::string_view community, std::string_view identifier, std::string_view password) {
    return saveStoredLoginCredentialsFor(state_, community, identifier, password);
}

void ProxyLink::signInAgain(std::string_view startUpstream, const std::atomic<bool>* quitting) {
    attemptAutoLogin(state_, startUpstream, quitting);
}

TenantChoices& ProxyLink::choices() { return state_; }

} // namespace morvia
