// Where the window's page may go: the proxy's origin stays, other web and
// mail addresses go to the default program, everything else goes nowhere.
#include <gtest/gtest.h>

#include "shell/links.h"
#include "support/shell_fixture.h"

namespace morvia {
namespace {

using test::Shell;

TEST(Links, EveryAddressHasOneVerdict) {
    const std::string proxy = "http://127.0.0.1:41234";
    const struct {
        const char* url;
        NavigationVerdict verdict;
    } cases[] = {
        {"http://127.0.0.1:41234/news?browser_slot=main", NavigationVerdict::stay},
        {"HTTP://127.0.0.1:41234/", NavigationVerdict::stay},
        {"  http://127.0.0.1:41234/chat#top ", NavigationVerdict::stay},
        {"about:blank", NavigationVerdict::stay},
        {"blob:http://127.0.0.1:41234/6f1c0a1e", NavigationVerdict::stay},
        {"http://127.0.0.1:41235/news", NavigationVerdict::openInBrowser}, // another port is another origin
        {"https://127.0.0.1:41234/news", NavigationVerdict::openInBrowser},
        {"http://localhost:41234/news", NavigationVerdict::openInBrowser},
        {"https://example.com/guide?token=abc", NavigationVerdict::openInBrowser},
        {"https://alpha.morvia.chat/news", NavigationVerdict::openInBrowser},
        {"mailto:help@example.com?subject=Hi", NavigationVerdict::openInBrowser},
        {"javascript:alert(1)", NavigationVerdict::refuse},
        {"data:text/html,<script>alert(1)</script>", NavigationVerdict::refuse},
        {"file:///etc/passwd", NavigationVerdict::refuse},
        {"about:config", NavigationVerdict::refuse},
        {"blob:https://evil.example/6f1c0a1e", NavigationVerdict::refuse},
        {"ftp://example.com/file", NavigationVerdict::refuse},
        {"steam://run/1", NavigationVerdict::refuse},
        {"http:///no-host", NavigationVerdict::refuse},
        {"/relative/path", NavigationVerdict::refuse},
        {"", NavigationVerdict::refuse},
        {"http://exa mple.com/", NavigationVerdict::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyNavigation(c.url, proxy), c.verdict) << c.url;
    }
}

TEST(Links, TheLogNamesOnlySchemeAndHost) {
    EXPECT_EQ(describeAddressForLog("https://example.com:8443/reset?token=s3cret#x"), "https://example.com:8443");
    EXPECT_EQ(describeAddressForLog("mailto:ann@example.com"), "mailto:");
    EXPECT_EQ(describeAddressForLog("javascript:steal(document.cookie)"), "javascript:");
    EXPECT_EQ(describeAddressForLog("::"), "an unreadable address");
}

// Without the user's gesture nothing leaves the app: a page's own script
// (a location loop, a mail frame) is refused, and said so in the log; the
// app's own pages stay either way.
TEST_F(Shell, OnlyTheUsersGestureOpensAnotherProgram) {
    c.setProxyURL("http://127.0.0.1:41234");
    EXPECT_TRUE(shell.keepNavigation({"http://127.0.0.1:41234/news", false}));
    EXPECT_TRUE(shell.keepNavigation({"http://127.0.0.1:41234/news", true}));
    for (const char* url : {"https://example.com/1", "mailto:help@example.com", "https://example.com/2"}) {
        EXPECT_FALSE(shell.keepNavigation({url, false})) << url;
    }
    const std::string log = fx.logText();
    EXPECT_NE(log.find("link to https://example.com not opened: the page asked without the user"), std::string::npos);
    EXPECT_NE(log.find("link to mailto: not opened: the page asked without the user"), std::string::npos);
    EXPECT_EQ(log.find("opened in the default program"), std::string::npos);
}

// The page may reach the site's own hosts wherever they resolve: the
// upstream's host and port, the public site, every community's sub-domain.
TEST(Links, ThePageReachesTheProxyAndTheSitesOwnHosts) {
    test::EnvOverride base{"MORVIA_PUBLIC_BASE_URL", "https://www.example.chat"};
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", "example.chat"};
    const auto reach = pageReachFor("http://127.0.0.1:41234/", "http://127.0.0.1:8765", SiteAddress{});
    EXPECT_EQ(reach.ownOrigin, "http://127.0.0.1:41234");
    EXPECT_EQ(reach.siteHosts, (std::vector<std::string>{"127.0.0.1:8765", "www.example.chat", ".example.chat"}));
}

} // namespace
} // namespace morvia
