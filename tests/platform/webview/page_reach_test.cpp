// Which addresses a page may request: the user's local services stay out of
// its reach, the app's own origin and the site's hosts stay in it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/webview/page_reach.h"

namespace morvia {
namespace {

const platform::PageReach reach{"http://127.0.0.1:4000", {".example.chat", "dev.test:8443", "127.0.0.2"}};

TEST(PageReach, LocalAddressesOtherThanTheOwnOriginAndTheSiteAreRefused) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        // The proxy itself, its WebSockets included.
        {"http://127.0.0.1:4000/", true},
        {"http://127.0.0.1:4000/private/chat?x=1", true},
        {"ws://127.0.0.1:4000/socket", true},
        {"https://127.0.0.1:4000/", false},
        // Every other port and loopback address.
        {"http://127.0.0.1:4001/", false},
        {"ws://127.0.0.1:4001/socket", false},
        {"http://127.0.0.1/", false},
        {"http://127.9.8.7:4000/", false},
        {"http://user:pw@127.0.0.1:4001/", false},
        {"http://localhost:4000/", false},
        {"http://LOCALHOST./", false},
        {"http://app.localhost/", false},
        {"http://[::1]:4000/", false},
        {"http://[::]/", false},
        {"http://[::ffff:7f00:1]:4000/", false},
        {"http://0.0.0.0:4000/", false},
        // Private ranges: a router, a NAS, a link-local metadata service.
        {"http://10.1.2.3/", false},
        {"http://172.16.0.1/", false},
        {"http://172.31.255.1/", false},
        {"http://192.168.1.1/admin", false},
        {"http://169.254.169.254/latest", false},
        {"http://[fd00::1]/", false},
        {"http://[fe80::1]/", false},
        // The public web, and neighbours of the ranges above.
        {"https://cdn.example.net/a.png", true},
        {"http://172.32.0.1/", true},
        {"http://172.15.0.1/", true},
        {"http://8.8.8.8/", true},
        {"http://[2001:db8::1]/", true},
        {"http://127.0.0.1.example.net/", true},
        // The site's own hosts, wherever they resolve.
        {"https://alpha.example.chat/", true},
        {"https://dev.test:8443/", true},
        {"https://dev.test:8444/", true}, // a public name: not a local address at all
        {"http://127.0.0.2/", true},
        // Addresses without a network host.
        {"data:text/plain,hi", true},
        {"blob:http://127.0.0.1:4000/0b1c", true},
        {"about:blank", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::pageMayRequest(reach, c.url), c.allowed) << c.url;
    }
    // Without an origin of its own, a view keeps pages off every local address.
    EXPECT_FALSE(platform::pageMayRequest({}, "http://127.0.0.1:4000/"));
}

TEST(PageReach, AnAddressHasTheOriginBrowsersGiveIt) {
    EXPECT_EQ(platform::originOf("http://127.0.0.1:4000/chat?x=1#y"), "http://127.0.0.1:4000");
    EXPECT_EQ(platform::originOf("HTTPS://Alpha.Example.Chat:443/"), "https://alpha.example.chat");
    EXPECT_EQ(platform::originOf("http://user@[::1]:80/"), "http://[::1]");
    EXPECT_EQ(platform::originOf("about:blank"), "");
    EXPECT_EQ(platform::originOf("data:text/html,x"), "");
}

TEST(PageReach, TheContentFilterBlocksFirstAndExceptsTheAllowedOriginsLast) {
    const auto rules = nlohmann::json::parse(platform::contentFilterRules(reach));
    ASSERT_TRUE(rules.is_array());
    std::vector<std::string> exceptions;
    bool blockAfterException = false;
    for (const auto& rule : rules) {
        const std::string type = rule.at("action").at("type");
        if (type == "ignore-previous-rules") exceptions.push_back(rule.at("trigger").at("url-filter"));
        if (type == "block" && !exceptions.empty()) blockAfterException = true;
    }
    EXPECT_FALSE(blockAfterException);
    EXPECT_EQ(exceptions, (std::vector<std::string>{
                              "^http://127\\.0\\.0\\.1:4000/",
                              "^ws://127\\.0\\.0\\.1:4000/",
                              "^[a-z][a-z0-9+.-]*://([^/?#]*@)?[^/?#]*\\.example\\.chat[:/]",
                              "^[a-z][a-z0-9+.-]*://([^/?#]*@)?dev\\.test:8443/",
                              "^[a-z][a-z0-9+.-]*://([^/?#]*@)?127\\.0\\.0\\.2[:/]",
                          }));
}

} // namespace
} // namespace morvia
