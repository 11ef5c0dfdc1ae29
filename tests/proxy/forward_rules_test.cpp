#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/escape.h"
#include "proxy/forward_rules.h"

namespace morvia::proxy {
namespace {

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
} // namespace morvia::proxy
