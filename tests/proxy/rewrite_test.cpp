#include <gtest/gtest.h>

#include <array>

#include "core/text.h"
#include "net/cookies.h"
#include "proxy/desktop_proxy.h"
#include "proxy/header_rewrite.h"
#include "proxy/shell_markup.h"

namespace morvia {
namespace {

using Lines = std::vector<std::string>;

TEST(CookieUpsert, Cases) {
    struct Case {
        const char* name;
        Lines lines;
        const char* value;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases{
        {"no cookies", {}, "v1", "halvorind_session=v1"},
        {"replaced in place", {"a=1; halvorind_session=old; b=2"}, "new", "a=1; halvorind_session=new; b=2"},
        {"several lines become one", {"a=1", "halvorind_session=old", "b=2"}, "new", "a=1; halvorind_session=new; b=2"},
        {"duplicate dropped", {"halvorind_session=x; a=1; halvorind_session=y"}, "v", "halvorind_session=v; a=1"},
        {"appended after others", {"a=1; b=2"}, " v ", "a=1; b=2; halvorind_session=v"},
        {"quotes removed, invalid dropped", {"q=\"quoted\"; bad name=1; c=ok;;  ; d=\"x"}, "v",
         "q=quoted; c=ok; halvorind_session=v"},
        {"name case counts", {"HALVORIND_SESSION=x"}, "v", "HALVORIND_SESSION=x; halvorind_session=v"},
        {"blank value changes nothing", {"a=1"}, "  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(upsertRequestCookie(c.lines, "halvorind_session", c.value), c.want) << c.name;
    EXPECT_EQ(upsertRequestCookie({"a=1"}, " ", "v"), std::nullopt);
}

TEST(Cookies, SetCookieAndRemoval) {
    const auto parsed = net::parseSetCookies(
        {"halvorind_session=abc; Path=/; HttpOnly", "bad name=1", "x=\"q\"; Max-Age=0", "noequals", " y = 2 "});
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0].name, "halvorind_session");
    EXPECT_EQ(parsed[0].value, "abc");
    EXPECT_EQ(parsed[1].value, "q");
    EXPECT_EQ(parsed[2].name, "y");
    EXPECT_EQ(net::removeRequestCookie({"a=1; key=s; b=2", "key=t"}, "key"), Lines{"a=1; b=2"});
}

TEST(RedirectRewrite, Cases) {
    struct Case {
        const char* location;
        const char* upstreamHost;
        std::optional<std::string> want;
    };
    const auto cases = std::to_array<Case>({
        {"/login", "www.hub.example", std::nullopt},
        {"https://WWW.Hub.Example/news?tab=1#top", "www.hub.example", "http://127.0.0.1:5000/news?tab=1#top"},
        {"  http://www.hub.example  ", "www.hub.example", "http://127.0.0.1:5000"},
        {"https://www.hub.example:443/news", "www.hub.example", std::nullopt},
        {"https://club.hub.example/news", "www.hub.example", std::nullopt},
        {"//www.hub.example/news", "www.hub.example", std::nullopt},
        {"https://user@127.0.0.1:8000/x", "127.0.0.1:8000", "http://user@127.0.0.1:5000/x"},
        {"", "www.hub.example", std::nullopt},
        {"https://exa mple/", "www.hub.example", std::nullopt},
    });
    for (const auto& c : cases) {
        EXPECT_EQ(rewriteProxyRedirect(c.location, c.upstreamHost, "127.0.0.1:5000"), c.want) << c.location;
    }
}

TEST(ShellMarkup, ConstantsHaveTheirSizes) {
    EXPECT_EQ(desktopShellStyle().size(), 1301u);
    EXPECT_EQ(desktopShellScript().size(), 1550u);
    EXPECT_TRUE(desktopShellStyle().starts_with("<style id=\"morvia-desktop-shell-server-style\">"));
    EXPECT_TRUE(desktopShellScript().starts_with("<script id=\"morvia-desktop-shell-settings-script\">"));
    EXPECT_TRUE(desktopShellScript().ends_with("</script>"));
}

TEST(ShellMarkup, Placement) {
    const std::string style(desktopShellStyle());
    const std::string script(desktopShellScript());
    struct Case {
        const char* name;
        std::string page;
        std::string want;
    };
    const std::vector<Case> cases{
        {"head and body", "<html><head></head><body>x</body></html><!-- </body> -->",
         "<html><head>" + style + "</head><body>x" + script + "</body></html><!-- </body> -->"},
        {"fragment", "<p>hi</p>", style + "<p>hi</p>" + script},
        {"capital head tag", "<HEAD></HEAD><body></body>", style + "<HEAD></HEAD><body>" + script + "</body>"},
        {"body before head", "</body></head>", script + "</body>" + style + "</head>"},
        {"already marked", "<p>morvia-desktop-shell-server-style</p>", "<p>morvia-desktop-shell-server-style</p>"},
        {"empty", "", style + script},
    };
    for (const auto& c : cases) EXPECT_EQ(injectDesktopShellMarkup(c.page), c.want) << c.name;
    const std::string page = "<html><head></head><body></body></html>";
    EXPECT_EQ(injectDesktopShellMarkup(page).size(), page.size() + 2851);
}

TEST(ShellMarkup, HtmlContentTypes) {
    const auto cases = std::to_array<std::pair<const char*, bool>>({
        {"text/html", true},
        {" TEXT/HTML; charset=UTF-8 ", true},
        {"application/xhtml+xml", false},
        {"application/json", false},
        {"", false},
    });
    for (const auto& [type, want] : cases) EXPECT_EQ(isHtmlContentType(type), want) << type;
}

TEST(ProxyAccess, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("abcdef", "abcdef"));
    EXPECT_FALSE(constantTimeEquals("abcdef", "abcdeg"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

} // namespace
} // namespace morvia
