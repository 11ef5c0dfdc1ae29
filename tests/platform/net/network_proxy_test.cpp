// The proxy addresses and lists the client reads from settings, the command
// line and the Windows Internet settings. The connections themselves are
// tested through a real squid in upstream_stream_test.cpp.
#include <gtest/gtest.h>

#include "platform/net/network_proxy.h"

namespace morvia {
namespace {

using platform::ProxyRoute;
using platform::ProxyServer;

ProxyRoute via(std::string host, std::string port) { return ProxyRoute{ProxyServer{std::move(host), std::move(port)}}; }

TEST(ProxyAddress, ParsesWhatUsersAndSystemsWriteAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<ProxyRoute> want; // nothing: an error
    };
    const Case cases[] = {
        {"http://proxy.corp:3128", via("proxy.corp", "3128")},
        {"HTTP://proxy.corp:3128/", via("proxy.corp", "3128")},
        {"proxy.corp:80", via("proxy.corp", "80")},
        {"proxy.corp", via("proxy.corp", "8080")},
        {"  10.0.0.1:3128 ", via("10.0.0.1", "3128")},
        {"http://[::1]:3128", via("::1", "3128")},
        {"[fe80::1]", via("fe80::1", "8080")},
        {"direct://", ProxyRoute{}},
        {"DIRECT", ProxyRoute{}},
        {"socks5://proxy:1080", std::nullopt},
        {"https://proxy:443", std::nullopt},
        {"http://user:secret@proxy:3128", std::nullopt},
        {"http://proxy:3128/path", std::nullopt},
        {"proxy:0", std::nullopt},
        {"proxy:65536", std::nullopt},
        {"proxy:99999999999999999999", std::nullopt},
        {"proxy:80a", std::nullopt},
        {":3128", std::nullopt},
        {"[::1", std::nullopt},
        {"proxy\r\nX-Evil: 1:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = platform::parseProxyRoute(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message().starts_with("proxy ")) << got.error().message();
            // Errors reach the log: no password from the address, no line break.
            EXPECT_EQ(got.error().message().find("secret"), std::string::npos) << got.error().message();
            EXPECT_EQ(got.error().message().find_first_of("\r\n"), std::string::npos) << got.error().message();
        }
    }
    EXPECT_FALSE(platform::configureNetworkProxy({.explicitProxy = "socks5://proxy:1080"}));
}

TEST(ProxyAddress, WindowsProxyListsAndBypassLists) {
    struct ListCase {
        const char* list;
        const char* scheme;
        std::vector<ProxyRoute> want;
    };
    const ListCase lists[] = {
        {"proxy:3128", "https", {via("proxy", "3128")}},
        {"http=web:80;https=secure:443", "https", {via("secure", "443")}},
        {"http=web:80;https=secure:443", "http", {via("web", "80")}},
        {"ftp=files:21;general:8080", "https", {via("general", "8080")}},
        {"socks=s:1080", "https", {}},
        {"a:1; b:2 c:3", "http", {via("a", "1"), via("b", "2"), via("c", "3")}},
        {"", "https", {}},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(platform::windowsProxyListRoutes(c.list, c.scheme), c.want);
    }

    struct BypassCase {
        const char* list;
        const char* host;
        bool bypassed;
    };
    const BypassCase bypasses[] = {
        {"<local>", "intranet", true},
        {"<local>", "site.example", false},
        {"*.corp.example", "wiki.corp.example", true},
        {"*.corp.example", "corp.example", false},
        {"*.CORP.example", "Wiki.corp.EXAMPLE", true},
        {"10.*;192.168.*", "10.1.2.3", true},
        {"10.*;192.168.*", "110.1.2.3", false},
        {"site.example:443", "site.example", true},
        {"http://site.example", "site.example", true},
        {"*", "anything", true},
        {"", "anything", false},
    };
    for (const auto& c : bypasses) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(platform::windowsBypassMatches(c.list, c.host), c.bypassed);
    }
}

TEST(ProxyAddress, BasicAuthorizationIsBase64OfUserAndPassword) {
    // RFC 7617's own example, and the padding lengths.
    EXPECT_EQ(platform::basicProxyAuthorization({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(platform::basicProxyAuthorization({"a", "b"}), "Basic YTpi");
    EXPECT_EQ(platform::basicProxyAuthorization({"ab", "c"}), "Basic YWI6Yw==");
    EXPECT_EQ(platform::basicProxyAuthorization({"ab", "cd"}), "Basic YWI6Y2Q=");
}

} // namespace
} // namespace morvia
