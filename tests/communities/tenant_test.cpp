#include <gtest/gtest.h>

#include <array>

#include "base/text.h"
#include "communities/tenant.h"
#include "core/escape.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using test::EnvOverride;

// B = "hub.example", A = "hub" in the cases below.
struct BaseDomain {
    EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", "hub.example"};
    EnvOverride publicURL{"MORVIA_PUBLIC_BASE_URL", std::nullopt};
};

TEST(Tenant, SlugLabelsAndHosts) {
    BaseDomain env;
    struct Case {
        std::string_view input, slug, label, host;
    };
    const auto cases = std::to_array<Case>({
        {"Foo", "foo", "Foo", "foo.hub.example"},
        {"  Foo_Bar  ", "foo-bar", "Foo Bar", "foo-bar.hub.example"},
        {"north_shore club", "north-shore-club", "North Shore Club", "north-shore-club.hub.example"},
        {"foo--bar", "foo-bar", "Foo Bar", "foo-bar.hub.example"},
        {"-foo-", "foo", "Foo", "foo.hub.example"},
        {"...foo...", "foo", "Foo", "foo.hub.example"},
        {"FOO.HUB.EXAMPLE.", "foo", "Foo", "foo.hub.example"},
        {"https://Foo.hub.example:8443/path?q=1", "foo", "Foo", "foo.hub.example"},
        {"", "", "Hub", "www.hub.example"},
        {"www", "", "Hub", "www.hub.example"},
        {"hub.example", "", "Hub", "www.hub.example"},
        {"www.hub.example", "", "Hub", "www.hub.example"},
        {"HUB", "", "Hub", "www.hub.example"},
        {"https://www.hub.example/news", "", "Hub", "www.hub.example"},
        {"hub.hub.example", "hub", "Hub", "hub.hub.example"},
        {"www.foo.hub.example", "www-foo", "Www Foo", "www-foo.hub.example"},
        {"foo.hub.example/path", "foo-hub-examplepath", "Foo Hub Examplepath", "foo-hub-examplepath.hub.example"},
        {"https:///x", "httpsx", "Httpsx", "httpsx.hub.example"},
        {"Caf\xC3\xA9 Club", "caf-club", "Caf Club", "caf-club.hub.example"},
        {"a!b", "ab", "Ab", "ab.hub.example"},
        {"a-!-b", "a-b", "A B", "a-b.hub.example"},
        {"www!", "www", "Www", "www.hub.example"},
        {"foo.other.example", "foo-other-example", "Foo Other Example", "foo-other-example.hub.example"},
        {"club 2024", "club-2024", "Club 2024", "club-2024.hub.example"},
        {"Class of 1990", "class-of-1990", "Class Of 1990", "class-of-1990.hub.example"}, // both ends of the digits
        {"a\xC2\xA0" "b", "a-b", "A B", "a-b.hub.example"}, // NO-BREAK SPACE splits like a blank
        {"\xC4\xB0zmir", "izmir", "Izmir", "izmir.hub.example"}, // capital I with dot lower-cases to i
        {"AZTEC Zoo", "aztec-zoo", "Aztec Zoo", "aztec-zoo.hub.example"}, // both ends of the capitals
    });
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeTenantSlugInput(c.input, SiteAddress{}), c.slug) << quoteText(c.input);
        EXPECT_EQ(communityDisplayLabel(c.input, SiteAddress{}), c.label) << quoteText(c.input);
        EXPECT_EQ(communityHostLabel(c.input, SiteAddress{}), c.host) << quoteText(c.input);
        // A key is its own key: "hub.hub.example" (slug "hub", the alias)
        // keys the main community, as "hub" does when read back.
        const std::string key =
            normalizeTenantSlugInput(c.slug, SiteAddress{}).empty() ? "__default__" : std::string(c.slug);
        EXPECT_EQ(tenantSessionKey(c.input, SiteAddress{}), key) << quoteText(c.input);
        if (key != "__default__") {
            EXPECT_EQ(tenantSessionKey(key, SiteAddress{}), key) << quoteText(c.input);
        }
        // A second normalisation only ever moves "www" and the alias to the main community.
        const std::string again = normalizeTenantSlugInput(c.slug, SiteAddress{});
        EXPECT_TRUE(again == c.slug || (again.empty() && (c.slug == "www" || c.slug == "hub"))) << quoteText(c.input);
    }
    EXPECT_EQ(communityBrandingImageURL("Foo", SiteAddress{}), "https://foo.hub.example/community-branding-image");
    EXPECT_EQ(communityBrandingImageURL("", SiteAddress{}), "https://www.hub.example/community-branding-image");
}

TEST(Tenant, BaseDomainAndAlias) {
    struct Case {
        std::optional<std::string> env;
        std::string_view domain, alias;
    };
    const auto cases = std::to_array<Case>({
        {std::nullopt, "morvia.chat", "morvia"},
        {"   ", "morvia.chat", "morvia"},
        {".", "morvia.chat", "morvia"},
        {" .Clubs.Example.ORG ", "clubs.example.org", "clubs"},
        {"www.example.com", "www.example.com", "example"},
        {"www", "www", "main"},
        {"example.com.:8443", "example.com.:8443", "example"},
    });
    for (const auto& c : cases) {
        EnvOverride env("MORVIA_TENANT_BASE_DOMAIN", c.env);
        EXPECT_EQ(SiteAddress{}.baseDomain(), c.domain);
        EXPECT_EQ(mainCommunitySlugAlias(SiteAddress{}), c.alias);
    }
}

TEST(Tenant, HostedAddresses) {
    EnvOverride domain("MORVIA_TENANT_BASE_DOMAIN", "hub.example");
    struct Case {
        std::optional<std::string> publicURL;
        std::string_view community;
        std::string_view want; // a result, or the error message
        bool ok;
    };
    const auto cases = std::to_array<Case>({
        {std::nullopt, "", "https://www.morvia.chat", true},
        {std::nullopt, "Foo", "https://foo.hub.example", true},
        {"www.hub.example", "", "https://www.hub.example", true},
        {"HTTPS://www.hub.example/", "", "https://www.hub.example", true},
        {"https://www.hub.example/app/?x=1#top", "foo", "https://foo.hub.example/app", true},
        {"https://www.hub.example:8443", "", "https://www.hub.example:8443", true},
        {"https://www.hub.example:8443", "foo", "https://foo.hub.example", true},
        {"https://user@www.hub.example//", "bar", "https://user@bar.hub.example", true},
        {"http://www.hub.example", "", "desktop upstream URL must use HTTPS", false},
        {"https://", "", "desktop upstream URL \"https://\" is missing a scheme or host", false},
        {"://x", "", "could not parse desktop upstream URL \"://x\": ", false},
        {"https://exa mple.com", "", "could not parse desktop upstream URL \"https://exa mple.com\": ", false},
    });
    for (const auto& c : cases) {
        EnvOverride env("MORVIA_PUBLIC_BASE_URL", c.publicURL);
        auto got = hostedDesktopAppURLForTenant(c.community, SiteAddress{});
        const std::string label = c.publicURL.value_or("<default>") + " / " + std::string(c.community);
        ASSERT_EQ(got.has_value(), c.ok) << label << (got ? "" : ": " + got.error().message());
        if (c.ok) EXPECT_EQ(*got, c.want) << label;
        else EXPECT_TRUE(got.error().message().starts_with(c.want)) << label << ": " << got.error().message();
    }
    EnvOverride env("MORVIA_PUBLIC_BASE_URL", "https://www.hub.example/");
    EXPECT_EQ(hostedDesktopAppURL(SiteAddress{}).value(), "https://www.hub.example");
}

// A site address decided at start is used whatever the environment says,
// and so is the communities' base domain it implies; without one the
// environment is read on each use.
TEST(Tenant, AFixedSiteAddressOverTheEnvironment) {
    EnvOverride env("MORVIA_PUBLIC_BASE_URL", "https://www.elsewhere.test");
    EnvOverride domain("MORVIA_TENANT_BASE_DOMAIN", "hub.example");
    const SiteAddress fixed{"https://www.hub.example:8443"};
    EXPECT_EQ(hostedDesktopAppURL(fixed).value(), "https://www.hub.example:8443");
    EXPECT_EQ(hostedDesktopAppURLForTenant("Club", fixed).value(), "https://club.hub.example:8443");
    EXPECT_EQ(hostedCommunityOrigin("", fixed).value(), "https://www.hub.example:8443");
    EXPECT_EQ(hostedDesktopAppURL(SiteAddress{}).value(), "https://www.elsewhere.test");
    EXPECT_EQ(hostedDesktopAppURLForTenant("Club", SiteAddress{}).value(), "https://club.hub.example");
    {
        EnvOverride later("MORVIA_PUBLIC_BASE_URL", "https://www.later.test");
        EnvOverride laterDomain("MORVIA_TENANT_BASE_DOMAIN", "later.test");
        EXPECT_EQ(hostedDesktopAppURL(SiteAddress{}).value(), "https://www.later.test") << "read again, not kept";
        EXPECT_EQ(SiteAddress{}.baseDomain(), "later.test") << "read again, not kept";
        EXPECT_EQ(hostedDesktopAppURL(fixed).value(), "https://www.hub.example:8443");
        EXPECT_EQ(fixed.baseDomain(), "hub.example:8443");
    }
    // Names, labels and hosts are those of the fixed site's base domain,
    // not of the environment's (a community named after either).
    {
        EnvOverride other("MORVIA_TENANT_BASE_DOMAIN", "elsewhere.test");
        const SiteAddress org{"https://www.example.org"};
        EXPECT_EQ(normalizeTenantSlugInput("https://Shop.Example.org/news", org), "shop");
        EXPECT_EQ(normalizeTenantSlugInput("shop.elsewhere.test", org), "shop-elsewhere-test");
        EXPECT_EQ(normalizeTenantSlugInput("elsewhere", org), "elsewhere");
        EXPECT_EQ(normalizeTenantSlugInput("example", org), "");
        EXPECT_EQ(tenantSessionKey("www.example.org", org), "__default__");
        EXPECT_EQ(communityHostLabel("shop", org), "shop.example.org");
        EXPECT_EQ(communityHostLabel("", org), "www.example.org");
        EXPECT_EQ(communityDisplayLabel("", org), "Example");
        EXPECT_EQ(communityBrandingImageURL("shop", org), "https://shop.example.org/community-branding-image");
        EXPECT_EQ(normalizeTenantSlugInput("elsewhere", SiteAddress{}), "") << "the environment's, without one";
        EXPECT_EQ(communityHostLabel("shop", SiteAddress{}), "shop.elsewhere.test");
    }
    // A fixed address is checked as the environment's is.
    EXPECT_EQ(hostedDesktopAppURL(SiteAddress{"http://www.hub.example"}).error().message(),
              "desktop upstream URL must use HTTPS");
}

TEST(Tenant, ReturnPaths) {
    const auto cases = std::to_array<std::pair<std::string_view, std::string_view>>({
        {"", "/"},
        {"   ", "/"},
        {"/news", "/news"},
        {" /chat?room=1 ", "/chat?room=1"},
        {"https://www.hub.example/chat?a=1#frag", "/chat?a=1"},
        {"https://www.hub.example", "/"},
        {"https://evil.example//x", "/"},
        {"news", "/"},
        {"/__desktop/tenant?settings=1", "/"},
        {"/__desktop/tenant", "/"},
        {"/__desktop/tenantx", "/"},
        {"//evil.example/x", "/"},
        {"/\\evil.example", "/"},
        {"javascript:alert(1)", "/"},
        {"/news?next=http://x", "/news?next=http://x"},
        // Browsers drop tabs and line breaks inside addresses, and CR/LF
        // would end the header line the path is written into.
        {"/\t/evil.example", "/"},
        {"/\n/evil.example", "/"},
        {"/news\r\nSet-Cookie: a=b", "/"},
        {std::string_view("/news\0x", 7), "/"},
        {"/news\x7f", "/"},
        {"/news\x1b", "/"},
        {"/caf\xc3\xa9?q=%0d%0a", "/caf\xc3\xa9?q=%0d%0a"},
    });
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeLocalReturnPath(in), want) << quoteText(in);
}

} // namespace
} // namespace morvia
