#include <gtest/gtest.h>

#include <array>

#include "core/escape.h"
#include "core/text.h"
#include "net/cookies.h"
#include "proxy/desktop_proxy.h"
#include "proxy/forward_rules.h"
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
    for (const auto& c : cases) EXPECT_EQ(net::upsertRequestCookie(c.lines, "halvorind_session", c.value), c.want) << c.name;
    EXPECT_EQ(net::upsertRequestCookie({"a=1"}, " ", "v"), std::nullopt);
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
        // Where a browser would see another host than the parser does.
        {"https://a@www.hub.example@evil.example/", "www.hub.example", std::nullopt},
        {"https://[::1]:8443ax?y", "[::1]:8443", std::nullopt},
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


TEST(ForwardRules, OriginAndReferer) {
    const std::string proxy = "http://127.0.0.1:8080";
    const std::string site = "https://club.morvia.chat";
    using Kind = OriginDecision::Kind;
    struct OriginCase {
        std::optional<std::string_view> origin;
        Kind kind;
    };
    const auto origins = std::to_array<OriginCase>({
        {std::nullopt, Kind::keep},
        {"http://127.0.0.1:8080", Kind::replace},
        {"HTTP://127.0.0.1:8080 ", Kind::replace},
        {"http://127.0.0.1:80801", Kind::refuse},
        {"http://127.0.0.1:8081", Kind::refuse},
        {"http://localhost:8080", Kind::refuse},
        {"null", Kind::refuse},
        {"", Kind::refuse},
        {"https://club.morvia.chat", Kind::refuse},
    });
    for (const auto& c : origins) {
        const auto got = decideRequestOrigin(c.origin, proxy, site);
        EXPECT_EQ(got.kind, c.kind) << (c.origin ? quoteText(*c.origin) : "none");
        if (got.kind == Kind::replace) {
            EXPECT_EQ(got.value, site);
        }
    }

    const auto referers = std::to_array<std::pair<std::string_view, std::optional<std::string>>>({
        {"http://127.0.0.1:8080/news?tab=1#top", "https://club.morvia.chat/news?tab=1"},
        {"http://127.0.0.1:8080", "https://club.morvia.chat/"},
        {"http://127.0.0.1:8080?q=1", "https://club.morvia.chat/?q=1"},
        {"http://127.0.0.1:80801/x", std::nullopt},
        {"https://elsewhere.example/", std::nullopt},
        {"/relative", std::nullopt},
    });
    for (const auto& [in, want] : referers) EXPECT_EQ(rewriteRequestReferer(in, proxy, site), want) << in;
}

TEST(ForwardRules, RetriesAndMarkup) {
    for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) EXPECT_TRUE(isIdempotentMethod(m)) << m;
    for (std::string_view m : {"POST", "PATCH", "CONNECT", "get", ""}) EXPECT_FALSE(isIdempotentMethod(m)) << m;

    struct Case {
        MarkupCandidate answer;
        bool want;
    };
    const auto cases = std::to_array<Case>({
        {{200, "text/html; charset=utf-8", "", "", false}, true},
        {{404, "TEXT/HTML", "identity", "", false}, true},
        {{200, "text/html", "", "inline", false}, true},
        {{200, "text/html", "", "Inline; filename=a.html", false}, true},
        {{200, "text/html", "", "attachment; filename=a.html", false}, false},
        {{200, "text/html", "", "form-data", false}, false},
        {{206, "text/html", "", "", false}, false},
        {{200, "text/html", "", "", true}, false},
        {{200, "text/html", "gzip", "", false}, false},
        {{200, "application/xhtml+xml", "", "", false}, false},
    });
    for (const auto& c : cases) {
        EXPECT_EQ(markupMayBeInjected(c.answer), c.want)
            << c.answer.status << " " << c.answer.contentType << " " << c.answer.contentDisposition;
    }
    EXPECT_EQ(weakenEntityTag("\"abc\""), "W/\"abc\"");
    EXPECT_EQ(weakenEntityTag(" W/\"abc\" "), "W/\"abc\"");
}

} // namespace
} // namespace morvia
