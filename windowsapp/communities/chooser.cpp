#include "communities/chooser.h"

#include "base/text.h"
#include "communities/tenant.h"
#include "core/escape.h"
#include "core/log.h"
#include "net/url.h"
#include "resources/resources.h"

namespace morvia {

namespace {

// Up to two letters naming a community when its logo cannot be shown.
std::string initialsOf(std::string_view label) {
    std::string out;
    bool start = true;
    for (char c : label) {
        if (c == ' ') {
            start = true;
            continue;
        }
        if (start && out.size() < 2) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        start = false;
    }
    return out.empty() ? "?" : out;
}

struct FormView {
    net::QueryPairs query;
    net::QueryPairs body;
    bool isPost = false;

    // A body field wins over the same key in the query.
    std::optional<std::string> value(std::string_view key) const {
        if (auto v = body.first(key)) return v;
        return query.first(key);
    }
    // return_to and settings come from the form for a POST.
    std::optional<std::string> pageValue(std::string_view key) const {
        return isPost ? value(key) : query.first(key);
    }
};

FormView readForm(const LocalRequest& request) {
    FormView f;
    const size_t q = request.target.find('?');
    f.query = net::parseQuery(q == std::string::npos ? std::string_view() : std::string_view(request.target).substr(q + 1));
    f.isPost = request.method == "POST";
    const std::string mediaType = toLowerAscii(trimSpace(std::string_view(request.contentType).substr(0, request.contentType.find(';'))));
    if (f.isPost && mediaType == "application/x-www-form-urlencoded") f.body = net::parseQuery(request.body);
    return f;
}

LocalResponse page(std::string body) {
    return LocalResponse{200, {{"Cache-Control", "no-store"}, {"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

} // namespace

namespace {

bool carriesFormToken(const FormView& form, std::string_view expected) {
    return !expected.empty() && constantTimeEquals(form.body.first("form_token").value_or(""), expected);
}

} // namespace

// Every community is shown from the one origin of the proxy, so what one
// community's pages left in the origin (storage, databases, caches,
// service workers) would be open to the next one's, and its scripts
// could keep running in them. The page that ends a switch empties all of
// it before it goes on to `next`: Clear-Site-Data where the engine
// honours it (WebView2), the page's own script in every engine (WebKitGTK
// ignores the header). Cookies stay: they carry the sessions the proxy
// keeps per community.
LocalResponse switchedCommunityPage(const std::string& next) {
    std::string body =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Opening community</title>"
        "<style>html,body{margin:0;height:100%;background:#0b1220}</style></head><body>\n<script>\n"
        "(async () => {\n"
        "  const next = " + scriptStringLiteral(next) + ";\n"
        "  const quietly = async (step) => { try { await step(); } catch (e) {} };\n"
        "  await quietly(() => localStorage.clear());\n"
        "  await quietly(() => sessionStorage.clear());\n"
        "  await quietly(async () => { for (const d of await indexedDB.databases()) indexedDB.deleteDatabase(d.name); });\n"
        "  await quietly(async () => { for (const k of await caches.keys()) await caches.delete(k); });\n"
        "  await quietly(async () => { for (const r of await navigator.serviceWorker.getRegistrations()) await r.unregister(); });\n"
        "  location.replace(next);\n"
        "})();\n</script>\n"
        // Without scripts nothing can read what is stored: go on at once.
        "<noscript><meta http-equiv=\"refresh\" content=\"0;url=" + htmlEscape(next) + "\"></noscript>\n"
        "</body></html>\n";
    return LocalResponse{200,
                         {{"Content-Type", "text/html; charset=utf-8"},
                          {"Cache-Control", "no-store"},
                          {"Clear-Site-Data", "\"storage\", \"cache\""}},
                         std::move(body)};
}


namespace {

// The chooser when an administrator fixed the community: that one alone,
// and the way back to where the user was.
LocalResponse fixedCommunityPage(const std::string& slug, const std::string& returnTo, std::string_view message,
                                 const SiteAddress& site) {
    const std::string label = communityDisplayLabel(slug, site);
    return page(fillTemplate(
        resources::chooserFixedPage,
        {{"style", std::string(resources::chooserStyle)},
         {"error", message.empty() ? std::string()
                                   : "<p class=\"desktop-community-error\">" + htmlEscape(message) + "</p>\n"},
         {"returnTo", htmlEscape(returnTo)},
         {"label", htmlEscape(label)},
         {"initials", htmlEscape(initialsOf(label))},
         {"imageURL", htmlEscape(communityBrandingImageURL(slug, site))},
         {"hostLabel", htmlEscape(communityHostLabel(slug, site))}}));
}

} // namespace

LocalResponse serveTenantSelectionPage(const TenantChoices& choices, const LocalRequest& request,
                                       std::string_view message, const SiteAddress& site) {
    const FormView form = readForm(request);
    const std::string returnTo = sanitizeLocalReturnPath(form.pageValue("return_to").value_or(""));
    if (auto fixed = choices.fixedTenant()) return fixedCommunityPage(*fixed, returnTo, trimSpace(message), site);
    const bool settingsMode = form.pageValue("settings").value_or("") == "1";
    std::string shown(trimSpace(message));
    if (shown.empty()) shown = std::string(trimSpace(form.query.first("error").value_or("")));

    const std::string current = choices.currentTenantSlug();
    const std::string domain = site.baseDomain();
    const std::string alias = mainCommunitySlugAlias(site);
    const RecentTenantList recent = choices.recentTenants();

    std::string history;
    if (!recent.empty()) {
        history = "<section class=\"desktop-community-history\">\n"
                  "<p class=\"desktop-community-history-label\">Recent communities</p>\n"
                  "<div class=\"desktop-community-history-grid\">\n";
        for (const std::string& entry : recent) {
            const std::string label = communityDisplayLabel(entry, site);
            const bool isCurrent = normalizeTenantSlugInput(entry, site) == current;
            history += fillTemplate(resources::chooserCard,
                                    {{"itemClass", isCurrent ? "desktop-community-history-item is-current"
                                                             : "desktop-community-history-item"},
                                     {"entry", htmlEscape(entry)},
                                     {"label", htmlEscape(label)},
                                     {"initials", htmlEscape(initialsOf(label))},
                                     {"imageURL", htmlEscape(communityBrandingImageURL(entry, site))}});
        }
        history += "</div>\n</section>\n";
    }

    const std::string heading = settingsMode ? "Change community" : "Choose your community";
    TemplateValues values{
        {"heading", heading},
        {"error", shown.empty() ? std::string()
                                : "<p class=\"desktop-community-error\">" + htmlEscape(shown) + "</p>\n"},
        {"history", history},
        {"settings", settingsMode ? "1" : "0"},
        {"formToken", htmlEscape(request.formToken)},
        {"returnTo", htmlEscape(returnTo)},
        {"inputValue", htmlEscape(current.empty() ? alias : current)},
        {"hostLabel", htmlEscape(current.empty() ? "www." + domain : current + "." + domain)},
        {"currentLabel", htmlEscape(communityDisplayLabel(current, site))},
        {"cancel", settingsMode ? "<a class=\"desktop-community-secondary\" href=\"" + htmlEscape(returnTo) + "\">Cancel</a>"
                                : std::string()},
        {"submit", settingsMode ? "Switch" : "Save and continue"},
        {"baseDomainJs", scriptStringLiteral(domain)},
        {"aliasJs", scriptStringLiteral(alias)},
        {"style", std::string(resources::chooserStyle)},
    };
    return page(fillTemplate(resources::chooserPage, values));
}

std::optional<LocalResponse> handleLocalDesktopRoute(TenantChoices& choices, const LocalRequest& request,
                                                     const SiteAddress& site) {
    const std::string_view target = request.target;
    if (target.substr(0, target.find('?')) != kTenantChooserPath) return std::nullopt;

    if (request.method == "GET") return serveTenantSelectionPage(choices, request, "", site);
    if (request.method != "POST") return LocalResponse{405, {{"Allow", "GET, POST"}}, {}};

    const FormView form = readForm(request);
    if (!carriesFormToken(form, request.formToken)) {
        logf("desktop tenant change refused: the request did not come from the chooser");
        return LocalResponse{403,
                             {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                             "Forbidden: the community is changed only from the chooser."};
    }
    if (form.query.error || form.body.error) {
        return serveTenantSelectionPage(choices, request, "Could not read that community name. Please try again.",
                                        site);
    }
    const std::string community = form.value("community").value_or("");
    if (auto fixed = choices.fixedTenant(); fixed && normalizeTenantSlugInput(community, site) != *fixed) {
        logf("desktop tenant change refused: the community is set by policy");
        return serveTenantSelectionPage(choices, request, "Your organisation set the community for this computer.",
                                        site);
    }
    if (equalFoldAscii(trimSpace(form.value("action").value_or("")), "remove_recent")) {
        if (auto st = choices.removeRecentTenant(community); !st) {
            logf("desktop tenant history remove failed: {}", st.error());
            return serveTenantSelectionPage(choices, request,
                                            "Could not remove that community just now. Please try again.", site);
        }
        return serveTenantSelectionPage(choices, request, "", site);
    }
    const std::string before = choices.currentTenantSlug();
    if (auto chosen = choices.updateTenantSelection(community); !chosen) {
        logf("desktop tenant save failed: {}", chosen.error());
        return serveTenantSelectionPage(choices, request, "Could not save that community just now. Please try again.",
                                        site);
    }
    const std::string next = sanitizeLocalReturnPath(form.value("return_to").value_or(""));
    if (choices.currentTenantSlug() == before) {
        return LocalResponse{303, {{"Location", next}, {"Cache-Control", "no-store"}}, {}};
    }
    return switchedCommunityPage(next);
}

} // namespace morvia
