#include "state/controller.h"

#include <mutex>

#include "base/text.h"
#include "communities/tenant.h"
#include "core/log.h"

namespace morvia {

void appController::setProxyURL(std::string_view address) {
    std::string clean = trimAddress(address);
    std::unique_lock lock(mu);
    proxyURL = std::move(clean);
}

std::string appController::desktopProxyURL() const {
    std::shared_lock lock(mu);
    return trimAddress(proxyURL);
}

void appController::setProxyAccessCookie(std::string cookie) {
    std::unique_lock lock(mu);
    proxyAccessCookie = std::move(cookie);
}

std::string appController::secretSiteOf(std::string_view key) const {
    if (localUpstream) return std::string(kLocalSecretSite);
    auto origin = hostedCommunityOrigin(key == kDefaultTenantKey ? std::string_view() : key, site);
    return origin ? *origin : std::string();
}

void appController::noteSecretOfOtherSite(std::string_view savedFor, std::string_view now) const {
    if (siteChangeLogged.exchange(true)) return;
    logf("desktop site address changed: what was saved for {} is kept but not used with {}", savedFor,
         now.empty() ? std::string_view("an invalid site address") : now);
}

std::string appController::desktopProxyAccessCookie() const {
    std::shared_lock lock(mu);
    return proxyAccessCookie;
}

} // namespace morvia
