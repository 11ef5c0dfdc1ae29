#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "proxy/header_rewrite.h"

namespace morvia::proxy {
namespace {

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

} // namespace
} // namespace morvia::proxy
