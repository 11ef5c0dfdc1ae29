#include "state/policies.h"

#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "communities/tenant.h"
#include "net/url.h"
#include "platform/net/network_proxy.h"

namespace morvia {

namespace {

using Entry = platform::PolicyEntry;

// What a policy shows in the log once read (the typed value goes into the
// Policies given), or why it is ignored.
using Reading = Result<std::string>;

std::optional<std::string> textOf(const Entry& e) {
    if (auto* s = std::get_if<std::string>(&e.value)) return std::string(trimSpace(*s));
    return std::nullopt;
}

std::string typeOf(const Entry& e) {
    if (std::holds_alternative<std::string>(e.value)) return "text";
    if (std::holds_alternative<int64_t>(e.value)) return "a number";
    if (std::holds_alternative<bool>(e.value)) return "true or false";
    return std::get<platform::UnreadablePolicyValue>(e.value).type;
}

std::optional<bool> switchOf(const Entry& e) {
    if (auto* b = std::get_if<bool>(&e.value)) return *b;
    if (auto* n = std::get_if<int64_t>(&e.value); n && (*n == 0 || *n == 1)) return *n == 1;
    return std::nullopt;
}

// An https address of a host (and port), nothing else when `bare`.
Result<std::string> httpsAddress(const std::string& text, bool bare) {
    auto url = net::parseURL(text);
    if (!url || url->scheme != "https" || !url->hasAuthority || url->hostAndPort.empty() || url->hasUserinfo ||
        hasControlCharacter(text)) {
        return fail("not an https:// address");
    }
    if (bare && !trimRightAll(url->path, '/').empty()) return fail("an address without a path is expected");
    if (url->hasQuery || !url->fragment.empty()) return fail("an address without a query is expected");
    return "https://" + toLowerAscii(url->hostAndPort) + (bare ? "" : std::string(url->path));
}

// Reads one entry into `out`; the shown value, or why it is ignored. A
// community's name is read under `site`, the site the policies decide.
Reading readEntry(const Entry& e, Policies& out, const SiteAddress& site) {
    const auto needText = [&]() -> Result<std::string> {
        if (auto t = textOf(e)) return *t;
        return fail("text is expected, not " + typeOf(e));
    };
    const auto needSwitch = [&]() -> Result<bool> {
        if (auto b = switchOf(e)) return *b;
        return fail("0 or 1 is expected, not " + typeOf(e));
    };
    if (e.name == "SiteAddress" || e.name == "UpdateFeed") {
        // The site is a bare origin; the feed may name a path on one.
        const bool site = e.name == "SiteAddress";
        auto text = needText();
        if (!text) return fail(text.error());
        auto address = httpsAddress(*text, site);
        if (!address) return fail(address.error());
        (site ? out.siteAddress : out.updateFeed) = *address;
        return *address;
    }
    if (e.name == "Community") {
        auto text = needText();
        if (!text) return fail(text.error());
        const std::string slug = normalizeTenantSlugInput(*text, site);
        // Only a name that is a community's name as it stands: a policy
        // is not guessed at.
        if (slug != toLowerAscii(*text) && !(slug.empty() && text->empty())) {
            return fail("not a community's name");
        }
        out.community = slug;
        return slug.empty() ? std::string("the main community") : slug;
    }
    if (e.name == "StartAtSignIn" || e.name == "AutoUpdate") {
        auto on = needSwitch();
        if (!on) return fail(on.error());
        (e.name == "StartAtSignIn" ? out.startAtSignIn : out.autoUpdate) = *on;
        return std::string(*on ? "on" : "off");
    }
    if (e.name == "Proxy") {
        auto text = needText();
        if (!text) return fail(text.error());
        auto route = platform::parseProxyRoute(*text);
        if (!route) return fail(route.error());
        out.proxy = platform::proxyRouteText(*route);
        return *out.proxy;
    }
    return fail("not a policy of this client");
}

// The site the policies decide: the first SiteAddress that reads, in the
// order of precedence (as the reading below finds it), else none. The
// Community policy is read under it wherever the two stand.
SiteAddress decidedSite(const std::vector<Result<platform::PolicySource>>& sources) {
    for (const auto& source : sources) {
        if (!source) continue;
        for (const auto& entry : source->entries) {
            Policies read;
            if (entry.name == "SiteAddress" && readEntry(entry, read, SiteAddress{})) {
                return SiteAddress{read.siteAddress};
            }
        }
    }
    return {};
}

} // namespace

PolicyReading interpretPolicies(const std::vector<Result<platform::PolicySource>>& sources) {
    const SiteAddress site = decidedSite(sources);
    PolicyReading reading;
    std::map<std::string, std::string> setBy; // policy -> where the winning value came from
    for (const auto& source : sources) {
        if (!source) {
            reading.ignored.push_back(source.error().message());
            continue;
        }
        for (const auto& entry : source->entries) {
            const std::string at = fmt::format("{} in {}", entry.name, source->where);
            if (auto it = setBy.find(entry.name); it != setBy.end()) {
                reading.ignored.push_back(fmt::format("{}: {} decides", at, it->second));
                continue;
            }
            Policies candidate = reading.policies;
            auto shown = readEntry(entry, candidate, site);
            if (!shown) {
                reading.ignored.push_back(fmt::format("{}: {}", at, shown.error().message()));
                continue;
            }
            reading.policies = std::move(candidate);
            setBy[entry.name] = source->where;
            reading.applied.push_back(fmt::format("{} = {} ({})", entry.name, *shown, source->where));
        }
    }
    return reading;
}

} // namespace morvia
