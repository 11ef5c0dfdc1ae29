#include <gtest/gtest.h>

#include <regex>

#include "communities/chooser.h"
#include "core/escape.h"
#include "platform/files/paths.h"
#include "state/controller.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

struct Chooser : testing::Test, test::SettingsHome {
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", "hub.example"};

    void SetUp() override { ASSERT_TRUE(c.loadSettings()); }

    static constexpr const char* kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

    LocalResponse get(const std::string& target) {
        return handleLocalDesktopRoute(c, {"GET", target, "", "", kToken}, SiteAddress{}).value();
    }
    // A POST from the chooser's own page: its form carries the token.
    LocalResponse post(const std::string& body, const std::string& target = "/__desktop/tenant") {
        return postAs(std::string("form_token=") + kToken + "&" + body, target);
    }
    LocalResponse postAs(const std::string& body, const std::string& target = "/__desktop/tenant") {
        return handleLocalDesktopRoute(c, {"POST", target, "application/x-www-form-urlencoded", body, kToken},
                                       SiteAddress{})
            .value();
    }
    static bool has(const LocalResponse& r, std::string_view text) { return r.body.find(text) != std::string::npos; }
    static std::string header(const LocalResponse& r, std::string_view name) {
        for (const auto& [k, v] : r.headers) {
            if (k == name) return v;
        }
        return {};
    }
};

TEST_F(Chooser, OnlyItsOwnPath) {
    EXPECT_FALSE(handleLocalDesktopRoute(c, {"GET", "/__desktop/tenantx", "", ""}, SiteAddress{}));
    EXPECT_FALSE(handleLocalDesktopRoute(c, {"GET", "/__desktop/other", "", ""}, SiteAddress{}));
    EXPECT_FALSE(handleLocalDesktopRoute(c, {"GET", "/news", "", ""}, SiteAddress{}));
    for (const char* method : {"HEAD", "PUT", "DELETE"}) {
        auto r = handleLocalDesktopRoute(c, {method, "/__desktop/tenant?settings=1", "", ""}, SiteAddress{});
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(r->status, 405);
        EXPECT_EQ(header(*r, "Allow"), "GET, POST");
        EXPECT_TRUE(r->body.empty());
    }
}

TEST_F(Chooser, PageModes) {
    auto first = get("/__desktop/tenant?return_to=%2Fnews");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(header(first, "Cache-Control"), "no-store");
    EXPECT_EQ(header(first, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has(first, "<title>Choose your community</title>"));
    EXPECT_TRUE(has(first, "<style>")) << "the chooser's own look";
    EXPECT_FALSE(has(first, "{{")) << "every placeholder filled";
    EXPECT_TRUE(has(first, ">Save and continue</button>"));
    EXPECT_FALSE(has(first, ">Cancel</a>"));
    EXPECT_TRUE(has(first, "name=\"settings\" value=\"0\""));
    EXPECT_FALSE(has(first, "desktop-community-history\"")) << "no recent section without recent communities";
    EXPECT_TRUE(has(first, "value=\"hub\">")) << "main community: the input holds the alias";
    EXPECT_TRUE(has(first, "<code id=\"desktop-community-preview\">https://www.hub.example</code>"));
    EXPECT_TRUE(has(first, "Current selection: <strong>Hub</strong>"));

    auto settings = get("/__desktop/tenant?settings=1&return_to=https%3A%2F%2Fwww.hub.example%2Fchat%3Fa%3D1%23x");
    EXPECT_TRUE(has(settings, "<h1>Change community</h1>"));
    EXPECT_TRUE(has(settings, ">Switch</button>"));
    EXPECT_TRUE(has(settings, "<a class=\"desktop-community-secondary\" href=\"/chat?a=1\">Cancel</a>"));
    EXPECT_TRUE(has(settings, "name=\"settings\" value=\"1\""));
    EXPECT_FALSE(has(get("/__desktop/tenant?settings=true"), "Change community"));

    for (const char* bad : {"%2F__desktop%2Ftenant%3Fsettings%3D1", "news", "%2F%2Fevil.example"}) {
        auto r = get(std::string("/__desktop/tenant?settings=1&return_to=") + bad);
        EXPECT_TRUE(has(r, "name=\"return_to\" value=\"/\"")) << bad;
    }
}

// A switch to another community answers with the page that empties the
// origin's storage before it goes on; choosing the same one again simply
// goes on.
TEST_F(Chooser, ChoosingRedirectsAndRemovingAnswersWithThePage) {
    auto chosen = post("community=North+Shore&settings=1&return_to=%2Fnews%3Ftab%3D1");
    EXPECT_EQ(chosen.status, 200);
    EXPECT_EQ(header(chosen, "Clear-Site-Data"), "\"storage\", \"cache\"");
    EXPECT_EQ(header(chosen, "Cache-Control"), "no-store");
    EXPECT_TRUE(has(chosen, "const next = \"/news?tab=1\";"));
    for (const char* step : {"localStorage.clear()", "sessionStorage.clear()", "indexedDB.deleteDatabase",
                             "caches.delete", "r.unregister()", "location.replace(next)"}) {
        EXPECT_TRUE(has(chosen, step)) << step;
    }
    EXPECT_EQ(c.currentTenantSlug(), "north-shore");

    auto mainChosen = post("community=&return_to=%2Fchat", "/__desktop/tenant?return_to=%2Fignored");
    EXPECT_TRUE(has(mainChosen, "const next = \"/chat\";")) << "a form field wins over the query";
    auto scripted = post("community=club&return_to=%2F%3C%2Fscript%3E%3Cscript%3Ealert(1)");
    EXPECT_EQ(scripted.body.find("</script><script>"), std::string::npos) << "the return path cannot end the script";
    ASSERT_EQ(post("community=&return_to=%2F").status, 200);

    // A return path that would split the header block or read as "//host".
    for (const char* bad : {"%2Fnews%0D%0ASet-Cookie%3A+a%3Db", "%2F%09%2Fevil.example", "%2Fx%00y"}) {
        auto r = post(std::string("community=&return_to=") + bad);
        EXPECT_EQ(r.status, 303) << bad;
        EXPECT_EQ(header(r, "Location"), "/") << bad;
    }
    EXPECT_EQ(c.currentTenantSlug(), "");
    EXPECT_TRUE(c.isTenantConfigured());

    auto page = get("/__desktop/tenant");
    EXPECT_TRUE(has(page, "<div class=\"desktop-community-history-item is-current\">\n"
                          "<button type=\"button\" class=\"desktop-community-history-remove\" "
                          "data-remove-community=\"\""));
    EXPECT_TRUE(has(page, "data-remove-community=\"north-shore\" aria-label=\"Remove North Shore from recent communities\""));
    EXPECT_TRUE(has(page, "form=\"desktop-community-quick-form\" name=\"community\" value=\"north-shore\""));
    EXPECT_TRUE(has(page, "src=\"https://north-shore.hub.example/community-branding-image\" alt=\"North Shore branding\""));
    EXPECT_TRUE(has(page, "aria-hidden=\"true\">NS</span>")) << "the initials of its words, for a logo that cannot load";

    auto removed = post("action=+REMOVE_RECENT+&community=North-Shore&settings=1&return_to=%2Ffiles");
    EXPECT_EQ(removed.status, 200);
    EXPECT_FALSE(has(removed, "data-remove-community=\"north-shore\""));
    EXPECT_TRUE(has(removed, "<h1>Change community</h1>")) << "the mode of the form is kept";
    EXPECT_TRUE(has(removed, "name=\"return_to\" value=\"/files\""));
    EXPECT_EQ(c.currentTenantSlug(), "");
}

// Only the chooser's own page carries the token: any other page's form or
// script changes nothing, whatever it sends.
TEST_F(Chooser, AChangeWithoutTheChoosersTokenIsRefused) {
    ASSERT_TRUE(post("community=alpha").status == 200);
    const std::string bodies[] = {
        "community=beta",
        "form_token=&community=beta",
        std::string("form_token=") + std::string(kToken).substr(1) + "&community=beta",
        std::string("form_token=") + kToken + "0&community=beta",
        "action=remove_recent&community=alpha",
    };
    for (const auto& body : bodies) {
        auto r = postAs(body);
        EXPECT_EQ(r.status, 403) << body;
        EXPECT_EQ(r.body, "Forbidden: the community is changed only from the chooser.");
    }
    // The token in the query, or a chooser without a token at all, neither.
    EXPECT_EQ(postAs("community=beta", std::string("/__desktop/tenant?form_token=") + kToken).status, 403);
    EXPECT_EQ(handleLocalDesktopRoute(c, {"POST", "/__desktop/tenant", "application/x-www-form-urlencoded",
                                          "form_token=&community=beta", ""}, SiteAddress{})->status,
              403);
    EXPECT_EQ(c.currentTenantSlug(), "alpha");
    EXPECT_EQ(c.recentTenants().size(), 1u);
    // Every form of the page carries it.
    const auto page = get("/__desktop/tenant");
    size_t forms = 0;
    for (size_t at = 0; (at = page.body.find("name=\"form_token\" value=\"" + std::string(kToken) + "\"", at)) !=
                        std::string::npos;
         ++at) {
        ++forms;
    }
    EXPECT_EQ(forms, 3u);
}

TEST_F(Chooser, MessagesAndFailures) {
    auto shown = get("/__desktop/tenant?error=+Try+%3Cb%3Eagain%3C%2Fb%3E+");
    EXPECT_TRUE(has(shown, "<p class=\"desktop-community-error\">Try &lt;b&gt;again&lt;/b&gt;</p>"));

    auto unreadable = post("community=%zz", "/__desktop/tenant?error=hidden");
    EXPECT_EQ(unreadable.status, 200);
    EXPECT_TRUE(has(unreadable, "Could not read that community name. Please try again."));
    EXPECT_FALSE(has(unreadable, ">hidden<")) << "the page's own message hides the query's";

    // The settings folder becomes a file: saves fail, the choice holds in memory.
    fs::remove_all(home / "morvia");
    test::writeText(home / "morvia", "blocked");
    auto failed = post("community=club");
    EXPECT_EQ(failed.status, 200);
    EXPECT_TRUE(has(failed, "Could not save that community just now. Please try again."));
    EXPECT_EQ(c.currentTenantSlug(), "club");
    auto removeFailed = post("action=remove_recent&community=club");
    EXPECT_TRUE(has(removeFailed, "Could not remove that community just now. Please try again."));
    const std::string log = fx.logText();
    EXPECT_NE(log.find("] desktop tenant save failed: could not write "), std::string::npos) << log;
    EXPECT_NE(log.find("] desktop tenant history remove failed: could not write "), std::string::npos) << log;
}

// A community fixed by policy: the chooser shows it alone, with the way
// back, and no other can be chosen, by its form or otherwise.
TEST_F(Chooser, AFixedCommunityIsTheOnlyOneOffered) {
    ASSERT_TRUE(c.updateTenantSelection("elsewhere"));
    c.policies.community = "club";
    EXPECT_TRUE(c.isTenantConfigured());
    EXPECT_EQ(c.currentTenantSlug(), "club");
    auto page = get("/__desktop/tenant?settings=1&return_to=%2Fnews");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page, "<title>Your community</title>"));
    EXPECT_TRUE(has(page, "<style>")) << "the chooser's look";
    EXPECT_FALSE(has(page, "{{")) << "every placeholder filled";
    EXPECT_TRUE(has(page, "https://club.hub.example/community-branding-image"));
    EXPECT_TRUE(has(page, "<strong>club.hub.example</strong>"));
    EXPECT_TRUE(has(page, "href=\"/news\">Continue</a>"));
    EXPECT_FALSE(has(page, "elsewhere")) << "no recent community, no form";
    EXPECT_FALSE(has(page, "<form"));

    for (const char* body : {"community=other&return_to=%2Fnews", "community=&return_to=%2Fnews",
                             "community=elsewhere&action=remove_recent"}) {
        SCOPED_TRACE(body);
        auto refused = post(body);
        EXPECT_EQ(refused.status, 200);
        EXPECT_TRUE(has(refused, "Your organisation set the community for this computer."));
        EXPECT_EQ(c.currentTenantSlug(), "club");
    }
    EXPECT_FALSE(c.updateTenantSelection("other"));
    auto same = post("community=club&return_to=%2Fnews");
    EXPECT_EQ(same.status, 303) << "the fixed one itself: back to the page";
    {
        std::shared_lock lock(c.settingsMu);
        EXPECT_EQ(c.settings.TenantSlug, "club");
    }
}

TEST_F(Chooser, HostileTextIsEscaped) {
    {
        std::unique_lock lock(c.settingsMu);
        c.settings.RecentTenants = {"\"><script>alert(1)</script>"};
    }
    auto page = get("/__desktop/tenant?return_to=%2Fx%22%3E%3Cimg+src%3Dx%3E&error=%3Cscript%3Ebad()%3C%2Fscript%3E");
    EXPECT_FALSE(has(page, "<script>alert(1)"));
    EXPECT_FALSE(has(page, "<img src=x>"));
    EXPECT_FALSE(has(page, "<script>bad()"));
    EXPECT_TRUE(has(page, "data-remove-community=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
    EXPECT_TRUE(has(page, "value=\"/x&#34;&gt;&lt;img src=x&gt;\""));
    // Exactly one script element: the page's own.
    const std::regex scriptTag("<script");
    EXPECT_EQ(std::distance(std::sregex_iterator(page.body.begin(), page.body.end(), scriptTag), std::sregex_iterator()), 1);
}

TEST(ChooserText, Escapes) {
    EXPECT_EQ(htmlEscape("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
    EXPECT_EQ(scriptStringLiteral("x\"</script><!--\\\n\xE2\x80\xA8"),
              "\"x\\\"\\u003c/script\\u003e\\u003c!--\\\\\\n\\u2028\"");
}

} // namespace
} // namespace morvia
