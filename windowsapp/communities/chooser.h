// The community chooser, served by the proxy itself at "/__desktop/tenant".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "communities/tenant.h"
#include "communities/tenant_lists.h"

namespace morvia {

struct TenantSelection {
    std::string slug;
    bool changed = false; // differs from the community chosen before
};

// What the chooser reads and changes: the chosen community and the recent
// list. The shared state (appController, state/controller.h) implements it
// with its locked operations (a change holds the settings lock through the
// file write).
class TenantChoices {
public:
    virtual std::string currentTenantSlug() const = 0;
    virtual RecentTenantList recentTenants() const = 0;
    virtual Result<TenantSelection> updateTenantSelection(std::string_view community) = 0;
    virtual Status removeRecentTenant(std::string_view community) = 0;
    // The one community the client may show, when an administrator fixed
    // it; the chooser then offers nothing else.
    virtual std::optional<std::string> fixedTenant() const { return std::nullopt; }

protected:
    ~TenantChoices() = default;
};

struct LocalRequest {
    std::string method;
    std::string target; // escaped path, "?" and the raw query
    std::string contentType;
    std::string body;
    // The token this launch's chooser pages put in their forms. Only a
    // page of the chooser, shown as the top-level document, can carry it
    // (the proxy serves the chooser to nothing else), so a POST without it
    // came from some other page's script and changes nothing.
    std::string formToken;
};

struct LocalResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The page that ends a switch of community: it empties the origin's
// storage (local and session storage, databases, caches, service workers)
// and then replaces itself with `next`, a local path. Pure.
LocalResponse switchedCommunityPage(const std::string& next);

// The chooser's answer when the request's path is exactly the chooser
// route; nothing for every other path. Communities are named, labelled and
// previewed as on `site`. Runs on proxy threads.
std::optional<LocalResponse> handleLocalDesktopRoute(TenantChoices& choices, const LocalRequest& request,
                                                     const SiteAddress& site);

// The page itself, with `message` in its error paragraph (the request's
// "error" query key when the message is blank).
LocalResponse serveTenantSelectionPage(const TenantChoices& choices, const LocalRequest& request,
                                       std::string_view message, const SiteAddress& site);

} // namespace morvia
