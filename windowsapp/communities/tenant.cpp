#include "communities/tenant.h"

#include <vector>

#include "base/text.h"
#include "core/escape.h"
#include "net/url.h"
#include "platform/files/paths.h"

namespace morvia {

namespace {

// Lower-cases text as full Unicode lower-casing would, as far as it can
// matter here: ASCII letters, plus the two non-ASCII capitals whose lower
// case is an ASCII letter (U+0130 to "i", KELVIN SIGN to "k"). Every other
// non-ASCII character is dropped by the slug builder whatever its case.
std::string lowerForSlug(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t start = pos;
        const char32_t cp = decodeUtf8(s, pos);
        if (cp >= 'A' && cp <= 'Z') out += static_cast<char>(cp - 'A' + 'a');
        else if (cp == 0x130) out += 'i';
        else if (cp == 0x212A) out += 'k';
        else out.append(s.substr(start, pos - start));
    }
    return out;
}

// Splits at runs of Unicode white space and joins the pieces with "-".
std::string joinFieldsWithHyphen(std::string_view s) {
    std::string out;
    bool inField = false;
    bool any = false;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t start = pos;
        const char32_t cp = decodeUtf8(s, pos);
        if (isUnicodeSpace(cp)) {
            inField = false;
            continue;
        }
        if (!inField && any) out += '-';
        inField = true;
        any = true;
        out.append(s.substr(start, pos - start));
    }
    return out;
}

std::string capitalizeFirst(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// The environment's base domain, what a site without a fixed address has.
std::string environmentBaseDomain() {
    std::string v = toLowerAscii(trimSpace(platform::getEnv("MORVIA_TENANT_BASE_DOMAIN")));
    if (!v.empty() && v.front() == '.') v.erase(0, 1);
    if (v.empty()) return std::string(kDefaultTenantBaseDomain);
    return v;
}

} // namespace

std::string SiteAddress::baseDomain() const {
    return fixed ? baseDomainOfSiteAddress(*fixed) : environmentBaseDomain();
}

std::string baseDomainOfSiteAddress(const std::string& siteAddress) {
    const size_t scheme = siteAddress.find("://");
    std::string host = siteAddress.substr(scheme == std::string::npos ? 0 : scheme + 3);
    if (host.starts_with("www.")) host = host.substr(4);
    return host;
}

std::string mainCommunitySlugAlias(const SiteAddress& site) {
    const std::string domain = site.baseDomain();
    size_t start = 0;
    for (;;) {
        const size_t dot = domain.find('.', start);
        std::string label = toLowerAscii(trimSpace(std::string_view(domain).substr(start, dot - start)));
        if (!label.empty() && label != "www") return label;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return "main";
}

std::string normalizeTenantSlugInput(std::string_view input, const SiteAddress& site) {
    std::string text = lowerForSlug(trimSpace(input));
    if (text.empty()) return {};

    if (text.find("://") != std::string::npos) {
        if (auto url = net::parseURL(text); url && !url->hostname.empty()) {
            text = url->hostname;
        }
    }
    text = std::string(trimSpace(text));
    if (!text.empty() && text.back() == '.') text.pop_back();

    const std::string domain = site.baseDomain();
    if (text.empty() || text == "www" || text == domain || text == "www." + domain ||
        text == mainCommunitySlugAlias(site)) {
        return {};
    }
    const std::string suffix = "." + domain;
    if (endsWith(text, suffix)) text.resize(text.size() - suffix.size());

    for (char& c : text) {
        if (c == '_') c = '-';
    }
    text = joinFieldsWithHyphen(text);

    std::string slug;
    bool lastWasSeparator = false;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
            lastWasSeparator = false;
        } else if (c == '-' || c == '.' || c == ' ') {
            if (!lastWasSeparator) slug += '-';
            lastWasSeparator = true;
        }
        // Any other byte (non-ASCII included) is dropped and leaves the flag.
    }
    const size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const size_t last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

std::string tenantSessionKey(std::string_view text, const SiteAddress& site) {
    // Keys are normalised again at every load. A slug such as "www" (from
    // "#www") or the main community's alias (from "morvia_") normalises to
    // the main community the second time, so the key is taken at that fixed
    // point; otherwise a saved session would move to the main community at
    // the next start and replace its session. Two rounds reach it: the
    // first leaves only letters, digits and single hyphens.
    std::string slug = normalizeTenantSlugInput(normalizeTenantSlugInput(text, site), site);
    return slug.empty() ? std::string(kDefaultTenantKey) : slug;
}

std::string mainCommunityDisplayLabel(const SiteAddress& site) { return capitalizeFirst(mainCommunitySlugAlias(site)); }

std::string communityDisplayLabel(std::string_view text, const SiteAddress& site) {
    const std::string slug = normalizeTenantSlugInput(text, site);
    if (slug.empty()) return mainCommunityDisplayLabel(site);
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t dash = slug.find('-', start);
        if (!out.empty()) out += ' ';
        out += capitalizeFirst(slug.substr(start, dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    return out;
}

std::string communityHostLabel(std::string_view text, const SiteAddress& site) {
    const std::string slug = normalizeTenantSlugInput(text, site);
    if (slug.empty()) return "www." + site.baseDomain();
    return slug + "." + site.baseDomain();
}

std::string communityBrandingImageURL(std::string_view text, const SiteAddress& site) {
    return "https://" + communityHostLabel(text, site) + "/community-branding-image";
}

std::string SiteAddress::configured() const {
    std::string raw(trimSpace(fixed ? *fixed : platform::getEnv("MORVIA_PUBLIC_BASE_URL")));
    if (raw.empty()) raw = kDefaultPublicBaseURL;
    return raw;
}

Result<std::string> hostedDesktopAppURLForTenant(std::string_view text, const SiteAddress& site) {
    std::string raw = site.configured();
    if (raw.find("://") == std::string::npos) raw = "https://" + raw;

    auto parsed = net::parseURL(raw);
    if (!parsed) {
        return failWrap(fmt::format("could not parse desktop upstream URL {}", quoteText(raw)), parsed.error());
    }
    const net::ParsedURL& u = *parsed;
    if (u.scheme.empty() || !u.hasAuthority || u.hostAndPort.empty()) {
        return fail(fmt::format("desktop upstream URL {} is missing a scheme or host", quoteText(raw)));
    }
    if (u.scheme != "https") return fail("desktop upstream URL must use HTTPS");

    const std::string slug = normalizeTenantSlugInput(text, site);
    std::string out = u.scheme + "://";
    if (u.hasUserinfo) out += u.userinfo + "@";
    out += slug.empty() ? u.hostAndPort : slug + "." + site.baseDomain();
    out += trimRightAll(u.path, '/');
    return std::string(trimRightAll(out, '/'));
}

Result<std::string> hostedDesktopAppURL(const SiteAddress& site) { return hostedDesktopAppURLForTenant("", site); }

Result<std::string> hostedCommunityOrigin(std::string_view text, const SiteAddress& site) {
    auto address = hostedDesktopAppURLForTenant(text, site);
    if (!address) return fail(address.error());
    auto parsed = net::parseURL(*address);
    if (!parsed) return fail(parsed.error());
    auto endpoint = net::endpointOf(*parsed);
    if (!endpoint) return fail(endpoint.error());
    std::string authority = toLowerAscii(endpoint->hostHeader);
    // "https://a:443" and "https://a" are one origin.
    if (const std::string_view defaultPort = endpoint->scheme == "https" ? ":443" : ":80";
        authority.ends_with(defaultPort)) {
        authority.resize(authority.size() - defaultPort.size());
    }
    return endpoint->scheme + "://" + authority;
}

std::string sanitizeLocalReturnPath(std::string_view input) {
    std::string text(trimSpace(input));
    if (text.empty()) return "/";
    // Browsers drop tabs and line breaks inside addresses ("/\t/evil" is read
    // as "//evil"), and CR or LF would end the Location header line.
    if (hasControlCharacter(text)) return "/";
    if (text.find("://") != std::string::npos) {
        if (auto url = net::parseURL(text)) text = net::requestTarget(*url);
    }
    if (text.size() < 1 || text[0] != '/') return "/";
    if (text.size() >= 2 && (text[1] == '/' || text[1] == '\\')) return "/";
    if (startsWith(text, kTenantChooserPath)) return "/";
    return text;
}

} // namespace morvia
