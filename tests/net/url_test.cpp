#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/escape.h"
#include "net/url.h"

namespace morvia {
namespace {

// Where an address connects: its port as written, else its scheme's, and
// an IPv6 literal's colons never read as the port's.
TEST(URL, PortsAndEndpoints) {
    struct Case {
        std::string_view url, port, host, hostHeader;
    };
    const auto cases = std::to_array<Case>({
        {"http://a.example", "80", "a.example", "a.example"},
        {"https://a.example/x", "443", "a.example", "a.example"},
        {"HTTPS://a.example", "443", "a.example", "a.example"},
        {"https://a.example:8443/x", "8443", "a.example", "a.example:8443"},
        {"http://a.example:443", "443", "a.example", "a.example:443"},
        {"https://a.example:80", "80", "a.example", "a.example:80"},
        {"https://a.example:", "443", "a.example", "a.example:"}, // an empty port is the default
        {"https://[::1]/x", "443", "::1", "[::1]"},
        {"http://[::1]", "80", "::1", "[::1]"},
        {"https://[::1]:8443/x", "8443", "::1", "[::1]:8443"},
        {"http://[2001:db8::7]:8080", "8080", "2001:db8::7", "[2001:db8::7]:8080"},
        {"https://user:pw@a.example:9443", "9443", "a.example", "a.example:9443"},
        {"https://127.0.0.1:3000", "3000", "127.0.0.1", "127.0.0.1:3000"},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        auto parsed = net::parseURL(c.url);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(net::portOf(*parsed), c.port);
        auto endpoint = net::endpointOf(*parsed);
        ASSERT_TRUE(endpoint) << endpoint.error().message();
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
        EXPECT_EQ(endpoint->hostHeader, c.hostHeader);
    }
    // Schemes other than http and https have no port of their own here.
    EXPECT_EQ(net::portOf(*net::parseURL("ws://a.example")), "80");

    const auto refused = std::to_array<std::pair<std::string_view, std::string_view>>({
        {"ftp://a.example", "unsupported protocol scheme \"ftp\""},
        {"/news", "unsupported protocol scheme \"\""},
        {"https:///news", "no Host in URL"},
    });
    for (const auto& [url, error] : refused) {
        auto endpoint = net::endpointOf(*net::parseURL(url));
        ASSERT_FALSE(endpoint) << url;
        EXPECT_EQ(endpoint.error().message(), error) << url;
    }
}

TEST(URL, PartsAndRequestTargets) {
    struct Case {
        std::string_view url, scheme, path, query, fragment, target;
        bool hasQuery;
    };
    const auto cases = std::to_array<Case>({
        {"https://a.example", "https", "", "", "", "/", false},
        {"https://a.example/p?", "https", "/p", "", "", "/p", true},
        {"https://a.example/p?q=1&r=%2F#top", "https", "/p", "q=1&r=%2F", "top", "/p?q=1&r=%2F", true},
        {"/caf%C3%A9?x=%0d", "", "/caf%C3%A9", "x=%0d", "", "/caf%C3%A9?x=%0d", true}, // kept encoded, as written
        {"news#frag", "", "news", "", "frag", "news", false},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        auto parsed = net::parseURL(c.url);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->path, c.path);
        EXPECT_EQ(parsed->query, c.query);
        EXPECT_EQ(parsed->hasQuery, c.hasQuery);
        EXPECT_EQ(parsed->fragment, c.fragment);
        EXPECT_EQ(net::requestTarget(*parsed), c.target);
    }
    // Text a browser would read as another host or port is no URL.
    for (std::string_view bad : {"https://a@host@evil.example/", "https://host:80x", "https://exa mple.com", "://x"}) {
        auto parsed = net::parseURL(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_TRUE(parsed.error().message().starts_with("parse " + quoteText(bad) + ": ")) << parsed.error().message();
    }
}

// Escapes read the same in either case; a "%" without two hex digits is an
// error naming what was found, never a guess.
TEST(URL, Escapes) {
    struct Case {
        std::string_view in, path, query;
    };
    const auto cases = std::to_array<Case>({
        {"a%2fb%2Fc", "a/b/c", "a/b/c"},
        {"%09%90%af%AF%fa%FA", "\x09\x90\xaf\xaf\xfa\xfa", "\x09\x90\xaf\xaf\xfa\xfa"},
        {"a+b%2B", "a+b+", "a b+"},
        {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"", "", ""},
    });
    for (const auto& c : cases) {
        auto path = net::pathUnescape(c.in);
        ASSERT_TRUE(path) << c.in << ": " << path.error().message();
        EXPECT_EQ(*path, c.path) << c.in;
        auto query = net::queryUnescape(c.in);
        ASSERT_TRUE(query) << c.in << ": " << query.error().message();
        EXPECT_EQ(*query, c.query) << c.in;
    }
    // Digits just outside each range: '/' ':' '@' 'G' '`' 'g'.
    const auto malformed = std::to_array<std::pair<std::string_view, std::string_view>>({
        {"%", "\"%\""},
        {"a%2", "\"%2\""},
        {"100%", "\"%\""},
        {"%%41", "\"%%4\""},
        {"%/0", "\"%/0\""},
        {"%0:", "\"%0:\""},
        {"%@0", "\"%@0\""},
        {"%0G", "\"%0G\""},
        {"%`0", "\"%`0\""},
        {"%0g", "\"%0g\""},
        {"ok%zzok", "\"%zz\""},
    });
    for (const auto& [in, bad] : malformed) {
        // Each text is the front of a longer one that goes on with hex
        // digits: an escape cut by the end of the text is not read on past it.
        const std::string longer = std::string(in) + "41";
        const std::string_view text = std::string_view(longer).substr(0, in.size());
        for (const auto& got : {net::pathUnescape(text), net::queryUnescape(text)}) {
            ASSERT_FALSE(got) << in;
            EXPECT_EQ(got.error().message(), "invalid URL escape " + std::string(bad)) << in;
        }
    }

    // Only A-Z a-z 0-9 "-_.~" stay as they are; the neighbours of each range
    // are escaped, a blank becomes "+".
    const std::string text = "AZaz09-_.~@[`{/: \xC3\xA9+%";
    const std::string escaped = net::queryEscape(text);
    EXPECT_EQ(escaped, "AZaz09-_.~%40%5B%60%7B%2F%3A+%C3%A9%2B%25");
    EXPECT_EQ(net::queryUnescape(escaped).value(), text);
}

TEST(URL, QueryPairsAndForms) {
    const auto q = net::parseQuery("a=1&&b=x+y%21&flag&a=2&c=%zz&d=4");
    EXPECT_EQ(q.pairs, (std::vector<std::pair<std::string, std::string>>{
                           {"a", "1"}, {"b", "x y!"}, {"flag", ""}, {"a", "2"}, {"d", "4"}}));
    ASSERT_TRUE(q.error);
    EXPECT_EQ(q.error->message(), "invalid URL escape \"%zz\"");
    EXPECT_EQ(q.first("a"), "1");
    EXPECT_EQ(q.first("c"), std::nullopt);

    const auto semicolon = net::parseQuery("x=1;y=2&z=3");
    EXPECT_EQ(semicolon.pairs, (std::vector<std::pair<std::string, std::string>>{{"z", "3"}}));
    ASSERT_TRUE(semicolon.error);
    EXPECT_EQ(semicolon.error->message(), "invalid semicolon separator in query");

    const std::vector<std::pair<std::string, std::string>> form{{"email", "ann@example.com"}, {"next", "/a b&c=d"}};
    EXPECT_EQ(net::encodeForm(form), "email=ann%40example.com&next=%2Fa+b%26c%3Dd");
    EXPECT_EQ(net::parseQuery(net::encodeForm(form)).pairs, form);
}

} // namespace
} // namespace morvia
