#include "credentials/auto_login.h"

#include "base/text.h"
#include "communities/tenant.h"
#include "core/log.h"
#include "credentials/credential_store.h"
#include "credentials/session_cookie.h"
#include "net/cookies.h"
#include "net/http_client.h"
#include "net/url.h"
#include "state/controller.h"
#include "upstream/local_server.h"

namespace morvia {

// A local server takes precedence over a configured community. With neither, the result is an
// empty string rather than an error, and attemptAutoLogin then ends without logging.
Result<std::string> autoLoginUpstreamURL(const appController& controller, std::string_view startUpstream) {
    if (shouldUseLocalDesktopServer()) return std::string(trimSpace(startUpstream));
    if (controller.isTenantConfigured()) return controller.currentHostedDesktopAppURL();
    return std::string();
}

// False means the session was refused, or that the address or session was blank, in which case
// nothing is sent. An error means the question stayed open: a failed request or a status such as
// 500.
Result<bool> savedSessionStillValid(std::string_view address, std::string_view session,
                                    const std::atomic<bool>* cancelled) {
    const std::string base = trimAddress(address);
    const std::string_view value = trimSpace(session);
    if (base.empty() || value.empty()) return false;
    net::HttpRequest req{"POST", base + "/api/mobile/ping", {}, {}};
    req.headers = {{"Cache-Control", "no-store"},
                   {"X-Pellmar-Desktop", "1"},
                   {"Cookie", net::upsertRequestCookie({}, kSessionCookieName, value).value()}};
    // Redirects must not be followed: an expired session is often sent to a sign-in page, whose
    // 200 would then pass for a valid session.
    auto res = net::httpSend(
        req, {.timeout = kSessionCheckTimeout, .redirects = net::RedirectPolicy::none, .cancelled = cancelled});
    if (!res) return fail(res.error());
    switch (res->status) {
    case 200: case 204: return true;
    case 302: case 303: case 401: case 403: return false;
    default: return fail(fmt::format("unexpected status {} while validating saved desktop session", res->status));
    }
}

// Posts the login form and returns the session cookie's value from the reply. Nothing is stored
// here; that is left to the caller.
Result<std::string> performCredentialLogin(std::string_view address, std::string_view identifier,
                                           std::string_view password, const std::atomic<bool>* cancelled) {
    const std::string base = trimAddress(address);
    const std::string_view id = trimSpace(identifier);
    // The identifier is trimmed but the password is not, since spaces may be part of it.
    if (base.empty() || id.empty() || password.empty()) return fail("desktop login credentials are incomplete");
    net::HttpRequest req{"POST", base + "/login", {}, {}};
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"Cache-Control", "no-store"},
                   {"X-Pellmar-Desktop", "1"}};
    req.body = net::encodeForm({{"email", std::string(id)}, {"next", "/news"}, {"password", std::string(password)}});
    // The cookie is read from the direct reply to the form; following a redirect could leave only
    // the headers of the page behind it.
    auto res = net::httpSend(
        req, {.timeout = kSignInTimeout, .redirects = net::RedirectPolicy::none, .cancelled = cancelled});
    if (!res) return fail(res.error());
    std::vector<std::string> setCookies;
    for (const auto& [k, v] : res->headers) {
        // Header names ignore case, and a reply may carry several Set-Cookie headers, so all of
        // them are gathered before the session is picked out.
        if (equalFoldAscii(k, "Set-Cookie")) setCookies.push_back(v);
    }
    std::string session = responseSessionCookie(setCookies);
    // The cookie alone decides success; a 200 that merely shows the form again brings none and
    // ends here, with its status in the message.
    if (session.empty()) return fail(fmt::format("login did not return a session cookie (status {})", res->status));
    return session;
}

void attemptAutoLogin(appController& controller, std::string_view startUpstream, const std::atomic<bool>* quitting) {
    const auto ending = [quitting] { return quitting && quitting->load(); };
    auto address = autoLoginUpstreamURL(controller, startUpstream);
    if (!address) {
        logf("desktop auto login upstream resolution failed: {}", address.error());
        return;
    }
    if (address->empty()) return;
    auto creds = loadStoredLoginCredentials(controller);
    if (!creds) {
        logf("desktop credential load failed: {}", creds.error());
        return;
    }
    if (trimSpace(creds->Identifier).empty() || creds->Password.empty()) return;

    const std::string session = savedSession(controller);
    if (!session.empty()) {
        auto valid = savedSessionStillValid(*address, session, quitting);
        if (ending()) return; // the answer may be missing: keep the session
        if (valid && *valid) return;
        if (!valid) logf("desktop session validation failed: {}", valid.error());
        setSavedSession(controller, "");
    }
    auto fresh = performCredentialLogin(*address, creds->Identifier, creds->Password, quitting);
    if (!fresh) {
        if (!ending()) logf("desktop auto login failed: {}", fresh.error());
        return;
    }
    setSavedSession(controller, *fresh);
    logf("desktop auto login succeeded for tenant {}", credentialTenantKey(controller));
}

} // namespace morvia
