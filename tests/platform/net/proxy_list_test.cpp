// The proxy addresses and lists the client reads from settings, the command
// line and the Windows Internet settings (proxy_list.cpp). The connections
// themselves are tested through a real squid in upstream_stream_test.cpp.
#include <gtest/gtest.h>

#include "platform/net/network_proxy.h"

namespace morvia::platform {
// Routes in failure messages as the log writes them.
void PrintTo(const ProxyRoute& route, std::ostream* out) {
    *out << proxyRouteText(route) << (route.origin == ProxyOrigin::discovered ? " (discovered)" : "");
}
} // namespace morvia::platform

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
        {"[proxy]:3128", std::nullopt},
        {"[fe80::1%eth0]:3128", via("fe80::1%eth0", "3128")},
        {"[fe80::1%1\xa4[fe80::1%1]:3128", std::nullopt},
        {"SOCKS5:1]:3128", std::nullopt},
        {"a:b:3128", std::nullopt},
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

ProxyRoute found(std::string host, std::string port) {
    return ProxyRoute{ProxyServer{std::move(host), std::move(port)}, platform::ProxyOrigin::discovered};
}
const ProxyRoute kDirect{};

// PAC answers and WinHTTP's lists, word by word: only the list's own words
// mean anything (a host whose name holds "direct" is a proxy), DIRECT
// keeps its place, what the client cannot speak is skipped and said.
TEST(ProxyList, ReadsTheListsWordsExactly) {
    struct Case {
        const char* list;
        std::vector<ProxyRoute> want;
        size_t skipped;
    };
    const Case cases[] = {
        {"PROXY a:1; PROXY b:2; DIRECT", {via("a", "1"), via("b", "2"), kDirect}, 0},
        {"proxy a:1;direct", {via("a", "1"), kDirect}, 0},
        {"DIRECT; PROXY a:1", {kDirect, via("a", "1")}, 0},
        {"direct-proxy.corp:3128", {via("direct-proxy.corp", "3128")}, 0},
        {"PROXY direct.corp:8080", {via("direct.corp", "8080")}, 0},
        {"PROXY indirect:80; PROXY DIRECTOR:81", {via("indirect", "80"), via("DIRECTOR", "81")}, 0},
        {"a:1;b:2", {via("a", "1"), via("b", "2")}, 0},
        {"a:1;DIRECT", {via("a", "1"), kDirect}, 0},
        {"  PROXY\ta:1 ;;  DIRECT  ", {via("a", "1"), kDirect}, 0},
        {"HTTP a:1", {via("a", "1")}, 0},
        {"PROXY a:1 PROXY b:2", {via("a", "1"), via("b", "2")}, 0},
        {"PROXY a:1; PROXY a:1; DIRECT; DIRECT", {via("a", "1"), kDirect}, 0},
        {"SOCKS s:1080; DIRECT", {kDirect}, 1},
        {"SOCKS5 s:1080; HTTPS t:443; PROXY a:1", {via("a", "1")}, 2},
        {"proxy", {via("proxy", "8080")}, 0},
        {"PROXY; a:1", {via("PROXY", "8080"), via("a", "1")}, 0},
        {"SOCKS", {}, 1},
        {"PROXY DIRECT", {}, 1},
        {"PROXY user:pw@a:1", {}, 1},
        {"PROXY a:99999", {}, 1},
        {"http=web:80;https=secure:443;socks=s:1", {via("secure", "443")}, 1},
        {"", {}, 0},
        {";;; \t", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const auto got = platform::parseProxyList(c.list, "https");
        EXPECT_EQ(got.routes, c.want);
        EXPECT_EQ(got.skipped.size(), c.skipped);
        for (const auto& why : got.skipped) {
            EXPECT_TRUE(why.starts_with("proxy list entry skipped: ")) << why;
            EXPECT_EQ(why.find("pw@"), std::string::npos) << why; // a password in the address stays out of the log
        }
    }
    // Routes carry the origin they are given.
    EXPECT_EQ(platform::parseProxyList("PROXY a:1; DIRECT", "https", platform::ProxyOrigin::discovered).routes,
              (std::vector<ProxyRoute>{found("a", "1"), ProxyRoute{std::nullopt, platform::ProxyOrigin::discovered}}));
}

// What the Windows Internet settings and WinHTTP's PAC answer give: a
// configured script's failure is never a silent direct connection; a
// detected script's proxies are marked as found, not configured.
TEST(ProxyList, InternetSettingsChooseRoutesAndSayWhy) {
    using platform::InternetSettingsAnswer;
    const Error pacFailed("WinHttpGetProxyForUrl: error 12167");
    struct Case {
        const char* name;
        InternetSettingsAnswer settings;
        std::optional<std::vector<ProxyRoute>> want; // nothing: an error
        size_t notes;
    };
    const Case cases[] = {
        {"nothing set", {}, std::vector<ProxyRoute>{kDirect}, 0},
        {"manual", {.manualProxy = "m:8080"}, std::vector<ProxyRoute>{via("m", "8080")}, 0},
        {"manual, bypassed", {.manualProxy = "m:8080", .bypass = "*.example"}, std::vector<ProxyRoute>{kDirect}, 0},
        {"script answers", {.pacUrl = "http://wpad.corp/proxy.pac", .pacAnswer = Result<std::string>("a:1;DIRECT")},
         std::vector<ProxyRoute>{via("a", "1"), kDirect}, 0},
        {"script names a proxy called direct-...",
         {.pacUrl = "http://wpad.corp/proxy.pac", .pacAnswer = Result<std::string>("direct-proxy.corp:3128")},
         std::vector<ProxyRoute>{via("direct-proxy.corp", "3128")}, 0},
        {"script says direct", {.pacUrl = "http://wpad.corp/proxy.pac", .pacAnswer = Result<std::string>("")},
         std::vector<ProxyRoute>{kDirect}, 0},
        {"detected script answers", {.autoDetect = true, .pacAnswer = Result<std::string>("a:1")},
         std::vector<ProxyRoute>{found("a", "1")}, 0},
        {"script fails, nothing else", {.pacUrl = "http://wpad.corp/proxy.pac", .pacAnswer = fail(pacFailed)},
         std::nullopt, 0},
        {"script fails, manual proxy behind it",
         {.pacUrl = "http://wpad.corp/proxy.pac", .pacAnswer = fail(pacFailed), .manualProxy = "m:8080"},
         std::vector<ProxyRoute>{via("m", "8080")}, 1},
        {"script names only SOCKS", {.pacUrl = "http://wpad.corp/proxy.pac", .pacAnswer = Result<std::string>("SOCKS s:1")},
         std::nullopt, 1},
        {"detection finds nothing", {.autoDetect = true, .pacAnswer = fail(pacFailed)}, std::vector<ProxyRoute>{kDirect},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> notes;
        auto got = platform::internetSettingsRoutes(c.settings, "https", "site.example", notes);
        EXPECT_EQ(notes.size(), c.notes) << (notes.empty() ? "" : notes[0]);
        if (!c.want) {
            ASSERT_FALSE(got) << platform::proxyRouteText(got->at(0));
            EXPECT_TRUE(got.error().is(Error::Kind::unreachable));
            // The error names the script and why it failed, for the log and the offline page.
            EXPECT_TRUE(got.error().message().starts_with(
                "proxy settings: the proxy script \"http://wpad.corp/proxy.pac\" could not be used: "))
                << got.error().message();
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *c.want);
        for (const auto& note : notes) EXPECT_TRUE(note.starts_with("proxy ")) << note;
    }
}

} // namespace
} // namespace morvia
