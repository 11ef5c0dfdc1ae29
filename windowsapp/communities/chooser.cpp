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

LocalResponse serveTenantSelectionPage(const TenantChoices& choices, const LocalRequest& request,
                                       std::string_view message) {
    const FormView form = readForm(request);
    const std::string returnTo = sanitizeLocalReturnPath(form.pageValue("return_to").value_or(""));
    const bool settingsMode = form.pageValue("settings").value_or("") == "1";
    std::string shown(trimSpace(message));
    if (shown.empty()) shown = std::string(trimSpace(form.query.first("error").value_or("")));

    const std::string current = choices.currentTenantSlug();
    const std::string domain = tenantBaseDomain();
    const std::string alias = mainCommunitySlugAlias();
    const RecentTenantList recent = choices.recentTenants();

    std::string history;
    if (!recent.empty()) {
        history = "<section class=\"desktop-community-history\">\n"
                  "<p class=\"desktop-community-history-label\">Recent communities</p>\n"
                  "<div class=\"desktop-community-history-grid\">\n";
        for (const std::string& entry : recent) {
            const std::string label = communityDisplayLabel(entry);
            const bool isCurrent = normalizeTenantSlugInput(entry) == current;
            history += fillTemplate(resources::chooserCard,
                                    {{"itemClass", isCurrent ? "desktop-community-history-item is-current"
                                                             : "desktop-community-history-item"},
                                     {"entry", htmlEscape(entry)},
                                     {"label", htmlEscape(label)},
                                     {"initials", htmlEscape(initialsOf(label))},
                                     {"imageURL", htmlEscape(communityBrandingImageURL(entry))}});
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
        {"returnTo", htmlEscape(returnTo)},
        {"inputValue", htmlEscape(current.empty() ? alias : current)},
        {"hostLabel", htmlEscape(current.empty() ? "www." + domain : current + "." + domain)},
        {"currentLabel", htmlEscape(communityDisplayLabel(current))},
        {"cancel", settingsMode ? "<a class=\"desktop-community-secondary\" href=\"" + htmlEscape(returnTo) + "\">Cancel</a>"
                                : std::string()},
        {"submit", settingsMode ? "Switch" : "Save and continue"},
        {"baseDomainJs", scriptStringLiteral(domain)},
        {"aliasJs", scriptStringLiteral(alias)},
    };
    return page(fillTemplate(resources::chooserPage, values));
}

std::optional<LocalResponse> handleLocalDesktopRoute(TenantChoices& choices, const LocalRequest& request) {
    const std::string_view target = request.target;
    if (target.substr(0, target.find('?')) != kTenantChooserPath) return std::nullopt;

    if (request.method == "GET") return serveTenantSelectionPage(choices, request, "");
    if (request.method != "POST") return LocalResponse{405, {{"Allow", "GET, POST"}}, {}};

    const FormView form = readForm(request);
    if (form.query.error || form.body.error) {
        return serveTenantSelectionPage(choices, request, "Could not read that community name. Please try again.");
    }
    const std::string community = form.value("community").value_or("");
    if (equalFoldAscii(trimSpace(form.value("action").value_or("")), "remove_recent")) {
        if (auto st = choices.removeRecentTenant(community); !st) {
            logf("desktop tenant history remove failed: {}", st.error());
            return serveTenantSelectionPage(choices, request,
                                            "Could not remove that community just now. Please try again.");
        }
        return serveTenantSelectionPage(choices, request, "");
    }
    if (auto chosen = choices.updateTenantSelection(community); !chosen) {
        logf("desktop tenant save failed: {}", chosen.error());
        return serveTenantSelectionPage(choices, request, "Could not save that community just now. Please try again.");
    }
    return LocalResponse{303,
                         {{"Location", sanitizeLocalReturnPath(form.value("return_to").value_or(""))},
                          {"Cache-Control", "no-store"}},
                         {}};
}

} // namespace morvia
