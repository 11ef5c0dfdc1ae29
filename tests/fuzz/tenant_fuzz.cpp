// Community names and return paths from any text (typed by the user, read
// from the settings file, taken from a query string). The whole input is one
// text; every property is checked under two base domains: the default one,
// and one whose first label is "www" (so the main community's alias comes
// from the second label).
#include <cstdlib>

#include "communities/tenant.h"
#include "fuzz_support.h"

namespace {

using morvia::fuzz::printable;

bool isSlug(std::string_view s) {
    // a-z, 0-9 and single inner hyphens; "" is the main community.
    char prev = '-';
    for (char c : s) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && !(c == '-' && prev != '-')) return false;
        prev = c;
    }
    return s.empty() || prev != '-';
}

bool hasControlByte(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return true;
    }
    return false;
}

// `site` without a fixed address: the environment's base domain decides.
void checkSlug(std::string_view input, const morvia::SiteAddress& site) {
    const std::string slug = morvia::normalizeTenantSlugInput(input, site);
    FUZZ_CHECK(isSlug(slug), "input: " + printable(input) + "\nslug: " + printable(slug));
    // Session keys are stored and normalised again at every load, so a key
    // must be its own key; else a session moves to another community (and
    // may replace that one's) between two starts. Slugs themselves need not
    // be stable: "hub.hub.example" names community "hub", while "hub" alone
    // is the main community's alias.
    // ("__default__" itself is read back by name, not normalised.)
    const std::string key = morvia::tenantSessionKey(input, site);
    const std::string again = key == morvia::kDefaultTenantKey ? key : morvia::tenantSessionKey(key, site);
    FUZZ_CHECK(again == key, "input: " + printable(input) + "\nkey: " + printable(key) +
                                 "\nkey of the key: " + printable(again));

    // The community's host name leads back to the same community.
    const std::string host = morvia::communityHostLabel(input, site);
    const std::string fromHost = morvia::normalizeTenantSlugInput(host, site);
    // (Compared as communities: "#www" gives slug "www", whose host is the
    // main community's.)
    FUZZ_CHECK(morvia::tenantSessionKey(fromHost, site) == morvia::tenantSessionKey(slug, site), "input: " + printable(input) + "\nslug: " + printable(slug) + "\nhost: " +
                                     printable(host) + "\nslug of the host: " + printable(fromHost));
}

void checkReturnPath(std::string_view input) {
    const std::string path = morvia::sanitizeLocalReturnPath(input);
    const std::string shown = "input: " + printable(input) + "\npath: " + printable(path);
    // A local path: never an address on another host ("//host" and "/\host"
    // are, to a browser), never a line break or tab a browser would drop,
    // and never the chooser itself (it would return to itself).
    FUZZ_CHECK(!path.empty() && path[0] == '/', shown);
    FUZZ_CHECK(path.size() < 2 || (path[1] != '/' && path[1] != '\\'), shown);
    FUZZ_CHECK(!hasControlByte(path), shown);
    FUZZ_CHECK(!path.starts_with(morvia::kTenantChooserPath), shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = morvia::fuzz::asText(data, size);
    for (const char* domain : {"", "www.hub.example"}) {
        setenv("MORVIA_TENANT_BASE_DOMAIN", domain, 1);
        checkSlug(input, morvia::SiteAddress{});
        checkReturnPath(input);
    }
    return 0;
}
