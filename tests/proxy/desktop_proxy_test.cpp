// The proxy against the real demo site: over HTTP in local mode, and over
// HTTPS with a test CA in hosted mode, communities on sub-domains of
// morvia.localhost (which resolves to loopback). Under Wine every site is
// https, so the whole file also runs through the Schannel stream.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <span>
#include <mutex>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "credentials/credential_store.h"
#include "credentials/session_cookie.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/files/paths.h"
#include "proxy/desktop_proxy.h"
#include "state/controller.h"
#include "support/demo_site.h"
#include "support/scripted_site.h"
#include "support/test_support.h"
#include "upstream/local_server.h"

namespace morvia::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::answerEach;
using test::DemoSite;
using test::echoedHeader;
using test::EnvOverride;
using test::ScriptedSite;

// The client's parts with their settings in a temporary folder, and a
// running proxy over their ProxyLink in front of `upstream`.
struct Proxy : test::SettingsHome {
    // Declared first, so the choice of local or hosted mode is in the environment before the proxy
    // starts and is undone after the handle is gone.
    EnvOverride mode;
    DesktopProxyHandle handle;
    // Set by a test that shuts the proxy down itself, so the destructor does not do it again.
    bool stopped = false;

    // `fixedSite`: the site address start-up fixed (a policy's).
    Proxy(const std::string& upstream, bool local, const ProxyLimits& limits = {},
          std::optional<std::string> fixedSite = std::nullopt)
        : mode("PELLMAR_DESKTOP_LOCAL_SERVER", local ? "1" : "0") {
        c.site.fixed = std::move(fixedSite);
        EXPECT_TRUE(c.loadSettings());
        auto started = startDesktopProxy(fx.client().proxyLink, upstream, limits);
        if (!started) throw std::runtime_error(started.error().message());
        handle = *started;
        c.setProxyURL(handle.url);
        c.setProxyAccessCookie(handle.accessCookie);
    }
    ~Proxy() {
        if (!stopped) handle.shutdown();
    }

    net::HttpResponse send(std::string method, const std::string& path, net::HeaderList headers = {},
                           std::string body = {}) {
        net::HttpRequest req =
            desktopProxyRequest(c.desktopProxyURL(), c.desktopProxyAccessCookie(), std::move(method), path);
        req.headers.insert(req.headers.end(), headers.begin(), headers.end());
        req.body = std::move(body);
        auto res = net::httpSend(req, {.timeout = 10s});
        if (!res) throw std::runtime_error(res.error().message());
        return *res;
    }
    int port() const { return std::stoi(handle.address.substr(handle.address.rfind(':') + 1)); }
    // The Fetch Metadata of the user's own top-level navigation.
    static net::HeaderList navigation(std::string site = "same-origin") {
        return {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", std::move(site)}};
    }
    // The chooser's form token, as its page (opened by the user) carries it.
    std::string chooserToken() {
        const auto page = send("GET", "/__desktop/tenant", navigation("none"));
        const std::string marker = "name=\"form_token\" value=\"";
        const size_t at = page.body.find(marker);
        if (at == std::string::npos) throw std::runtime_error("no form token in the chooser: " + page.body);
        return page.body.substr(at + marker.size(), 32);
    }
    // The start of a request that passes the proxy's own checks.
    std::string requestHead(std::string_view method, std::string_view path) const {
        return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n", method, path, handle.address,
                           handle.accessCookie);
    }
};

// A blocking socket for the cases the client library does not cover
// (upgrades, slow readers, raw Host headers).
struct Raw {
    asio::io_context ioc;
    asio::ip::tcp::socket s{ioc};
    asio::streambuf in;
    explicit Raw(int port) { s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}); }
    void write(std::string_view data) { asio::write(s, asio::buffer(data)); }
    std::string head() {
        const size_t n = asio::read_until(s, in, "\r\n\r\n");
        std::string h(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
        in.consume(n);
        return h;
    }
    std::string read(size_t n) {
        if (in.size() < n) asio::read(s, in, asio::transfer_exactly(n - in.size()));
        std::string out(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
        in.consume(n);
        return out;
    }
    // A whole answer with a Content-Length body: head and body.
    std::pair<std::string, std::string> answer() {
        std::string h = head();
        const size_t at = h.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(h.substr(at + 16));
        return {h, read(length)};
    }
    // What was read past the last head and not taken yet.
    std::string takeBuffered() {
        std::string out(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        in.consume(in.size());
        return out;
    }
    // True when the peer closes the connection within `limit` (reading
    // and dropping whatever it still sends).
    bool closedWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        s.non_blocking(true);
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            boost::system::error_code ec;
            s.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (ec) return true;
        }
        return false;
    }
};

TEST(Proxy, ForwardsWithDesktopHeaderRules) {
    DemoSite site;
    Proxy proxy(site.url(), true);
    ASSERT_TRUE(proxy.c.updateTenantSelection("club"));
    setSavedSession(proxy.c, "saved-session");
    auto res = proxy.send("GET", "/__demo/echo?x=1",
                          {{"Accept-Encoding", "gzip, br"},
                           {"X-Pellmar-Desktop", "0"},
                           {"X-Forwarded-For", "10.0.0.1"},
                           {"Connection", "X-Hop"},
                           {"X-Hop", "1"},
                           {"Cookie", "a=1; halvorind_session=page-value"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(nlohmann::json::parse(res.body)["path"], "/__demo/echo?x=1");
    EXPECT_EQ(echoedHeader(res, "X-Pellmar-Desktop"), std::vector<std::string>{"1"});
    EXPECT_TRUE(echoedHeader(res, "Accept-Encoding").empty());
    EXPECT_TRUE(echoedHeader(res, "X-Hop").empty()) << "headers named by Connection are hop-by-hop";
    EXPECT_EQ(echoedHeader(res, "X-Forwarded-For"), std::vector<std::string>{"10.0.0.1, 127.0.0.1"});
    EXPECT_EQ(echoedHeader(res, "Host"), std::vector<std::string>{site.authority()});
    EXPECT_EQ(echoedHeader(res, "Cookie"), std::vector<std::string>{"a=1; halvorind_session=saved-session"})
        << "the saved session wins and the access cookie never leaves the proxy";

    // A POST body of its own is forwarded as it is.
    auto posted = proxy.send("POST", "/__demo/echo", {{"Content-Type", "application/octet-stream"}},
                             std::string(300000, 'z'));
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, std::string(300000, 'z'));
}

TEST(Proxy, FailureReplies) {
    DemoSite site;
    {
        // Upstream refuses connections.
        const int dead = pickPort().value();
        // Nothing listens on the picked port, so each dial is refused; the loop runs twice to show
        // that a repeated failure is logged again, hence the count of 2.
        Proxy proxy("http://127.0.0.1:" + std::to_string(dead), true);
        for (int i = 0; i < 2; ++i) {
            auto res = proxy.send("GET", "/news");
            EXPECT_EQ(res.status, 502);
            EXPECT_EQ(res.body, "Morvia desktop proxy error.\n");
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
        }
        const std::string log = proxy.fx.logText();
        EXPECT_EQ(test::countOccurrences(log, "] desktop proxy error: dial tcp 127.0.0.1:"), 2u) << log;
        // The chooser is still answered by the proxy itself.
        EXPECT_NE(proxy.send("GET", "/__desktop/tenant").status, 502);
    }
    {
        // The space in the host makes the URL unparsable, yet the proxy starts: the upstream is
        // judged when a request comes in, and the answer is 500, not the 502 of a site that cannot
        // be reached.
        Proxy proxy("http://exa mple", true);
        auto res = proxy.send("GET", "/news");
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, "Morvia desktop proxy error.\n");
        EXPECT_NE(proxy.fx.logText().find("] desktop proxy upstream parse failed: "), std::string::npos);
    }
    {
        // Hosted mode insists on https for this address, so a plain http value ends in a 500 when
        // the upstream is resolved.
        EnvOverride bad("MORVIA_PUBLIC_BASE_URL", "http://www.hub.example");
        Proxy proxy(site.url(), false);
        ASSERT_TRUE(proxy.c.updateTenantSelection("club"));
        auto res = proxy.send("GET", "/news");
        EXPECT_EQ(res.status, 500);
        EXPECT_NE(proxy.fx.logText().find(
                      "] desktop proxy upstream resolution failed: desktop upstream URL must use HTTPS\n"),
                  std::string::npos);
    }
}

// Page loads get a page in the client's look that tries again by itself;
// scripts, images and forms keep the plain 502 text. The offline page asks
// /__desktop/reachable, which answers 204 as soon as the site accepts.
TEST(Proxy, AnUnreachableSiteGivesPageLoadsTheOfflinePage) {
    const int dead = pickPort().value();
    Proxy proxy("http://127.0.0.1:" + std::to_string(dead), true);
    struct Case {
        const char* name;
        std::string method;
        net::HeaderList headers;
        bool offlinePage;
    };
    const Case cases[] = {
        {"the user's navigation", "GET", Proxy::navigation(), true},
        {"no Fetch Metadata, asks for HTML", "GET", {{"Accept", "text/html,application/xhtml+xml"}}, true},
        {"a script's fetch", "GET", {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}, {"Accept", "text/html"}}, false},
        {"an image", "GET", {{"Sec-Fetch-Dest", "image"}}, false},
        {"a form sent again would act twice", "POST", Proxy::navigation(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = proxy.send(c.method, "/news?x=1", c.headers, c.method == "POST" ? "a=1" : "");
        EXPECT_EQ(res.status, 502);
        if (c.offlinePage) {
            EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(res.header("Cache-Control"), "no-store");
            EXPECT_NE(res.body.find("<h1>127.0.0.1 cannot be reached</h1>"), std::string::npos) << res.body;
            EXPECT_NE(res.body.find("The site refused the connection."), std::string::npos);
            EXPECT_NE(res.body.find("\"/__desktop/reachable\""), std::string::npos);
            EXPECT_NE(res.body.find("id=\"morvia-offline-retry\""), std::string::npos);
        } else {
            EXPECT_EQ(res.body, "Morvia desktop proxy error.\n");
        }
    }
    // A site that was reached but answered nonsense is not out of reach:
    // the user's navigation gets the plain error.
    ScriptedSite garbled(answerEach("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
    Proxy reached(garbled.url(), true);
    auto nonsense = reached.send("GET", "/news", Proxy::navigation());
    EXPECT_EQ(nonsense.status, 502);
    EXPECT_EQ(nonsense.body, "Morvia desktop proxy error.\n");

    auto down = proxy.send("GET", "/__desktop/reachable", {{"Sec-Fetch-Dest", "empty"}});
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, "The site refused the connection. It may be down for a moment.\n");
    EXPECT_EQ(proxy.send("POST", "/__desktop/reachable").status, 405);
    // The site comes back on its port, and once the last answer's moment
    // has passed the next question sees it.
    asio::io_context ioc;
    asio::ip::tcp::acceptor site(ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(dead)});
    std::this_thread::sleep_for(ProxyLimits{}.reachableAnswerKept);
    auto up = proxy.send("GET", "/__desktop/reachable", {{"Sec-Fetch-Dest", "empty"}});
    EXPECT_EQ(up.status, 204);
    EXPECT_EQ(up.header("Cache-Control"), "no-store");
}

// A page may ask /__desktop/reachable as often as it likes: the site sees
// one check (a connection, then the automatic sign-in on the proxy's one
// blocking worker) however many ask at once, and questions soon after get
// the same answer. The page's Retry is no way around that when no proxy
// sign-in waits for it.
TEST(Proxy, TheOfflinePagesQuestionIsCheckedOnceForManyAsks) {
    std::atomic<int> connections{0};
    ScriptedSite site([&connections](asio::ip::tcp::socket&) { ++connections; });
    ProxyLimits limits;
    limits.reachableAnswerKept = 60s;
    Proxy proxy(site.url(), true, limits);
    std::vector<std::future<int>> asked;
    for (int i = 0; i < 30; ++i) {
        asked.push_back(std::async(std::launch::async, [&proxy] {
            return proxy.send("GET", "/__desktop/reachable", {{"Sec-Fetch-Dest", "empty"}}).status;
        }));
    }
    for (auto& status : asked) EXPECT_EQ(status.get(), 204);
    for (const char* again : {"/__desktop/reachable", "/__desktop/reachable?retry=1"}) {
        EXPECT_EQ(proxy.send("GET", again, {{"Sec-Fetch-Dest", "empty"}}).status, 204) << again;
    }
    std::this_thread::sleep_for(200ms); // the site's accepts are counted on its own thread
    EXPECT_EQ(connections.load(), 1);
}

TEST(Proxy, WithoutACommunityEverythingGoesToTheChooser) {
    DemoSite site;
    Proxy proxy(site.url(), false);
    for (const char* method : {"GET", "POST"}) {
        auto res = proxy.send(method, "/chat?x=1");
        EXPECT_EQ(res.status, 303);
        // The path is percent-encoded as one value, so its own ? and = cannot be mistaken for
        // parts of the chooser's query. 303 turns the POST into a GET of the chooser.
        EXPECT_EQ(res.header("Location"), "/__desktop/tenant?return_to=%2Fchat%3Fx%3D1");
    }
    EXPECT_TRUE(site.logText().find("/chat") == std::string::npos) << "nothing reaches the site";

    // Local mode never redirects to the chooser.
    Proxy local(site.url(), true);
    // The mode variable belongs to the whole process: while `local` exists it reads 1 for the
    // first proxy as well, so the hosted checks have to come before this point.
    EXPECT_EQ(local.send("GET", "/__demo/status?code=200").status, 200);
}

TEST(Proxy, OnlyItsOwnClientIsServed) {
    DemoSite site;
    Proxy proxy(site.url(), true);
    // No access cookie.
    auto bare = net::httpSend({"GET", proxy.handle.url + "/__demo/echo", {}, {}}, {.timeout = 5s});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 403);
    // A wrong access cookie.
    auto wrong = net::httpSend(
        {"GET", proxy.handle.url + "/__demo/echo", {{"Cookie", "morvia_desktop_access=00000000000000000000000000000000"}}, {}},
        {.timeout = 5s});
    EXPECT_EQ(wrong->status, 403);
    // Another Host (DNS rebinding), even with the right cookie.
    auto rebound = net::httpSend({"GET", "http://localhost:" + std::to_string(proxy.port()) + "/__demo/echo",
                                  {{"Cookie", proxy.handle.accessCookie}}, {}},
                                 {.timeout = 5s});
    EXPECT_EQ(rebound->status, 403);
    EXPECT_EQ(site.logText().find("/__demo/echo"), std::string::npos) << "nothing was forwarded";

    // A refused request's body is never read: the connection ends after the
    // answer, so the body (here a request that would pass) is never taken
    // for the next request on it.
    const std::string smuggled = proxy.requestHead("GET", "/__demo/echo?smuggled=1") + "\r\n";
    const std::string heads[] = {
        "POST /__demo/echo HTTP/1.1\r\nHost: " + proxy.handle.address + "\r\n",
        "POST /__demo/echo HTTP/1.1\r\nHost: localhost:" + std::to_string(proxy.port()) + "\r\nCookie: " +
            proxy.handle.accessCookie + "\r\n",
        proxy.requestHead("POST", "/__demo/echo") + "Origin: http://evil.example\r\n",
        proxy.requestHead("POST", "/__desktop/tenant"), // not the user's navigation
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        Raw raw(proxy.port());
        raw.write(head + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(smuggled.size()) +
                  "\r\n\r\n" + smuggled);
        const auto [answer, body] = raw.answer();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        EXPECT_EQ(raw.takeBuffered(), "");
        EXPECT_TRUE(raw.closedWithin(5s));
    }
    EXPECT_EQ(site.logText().find("smuggled"), std::string::npos) << "no body was read as a request";

    // The bootstrap URL sets the cookie once.
    auto boot = net::httpSend({"GET", proxy.handle.bootstrapURL + "&next=/news", {}, {}}, {.timeout = 5s});
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->status, 303);
    EXPECT_EQ(boot->header("Location"), "/news");
    EXPECT_EQ(boot->header("Set-Cookie"), proxy.handle.accessCookie + "; Path=/; HttpOnly; SameSite=Lax");
    auto again = net::httpSend({"GET", proxy.handle.bootstrapURL, {}, {}}, {.timeout = 5s});
    EXPECT_EQ(again->status, 403);
    EXPECT_EQ(proxy.fx.logText().find(proxy.handle.accessCookie.substr(22)), std::string::npos)
        << "the secret is never logged";
}

TEST(Proxy, HtmlPagesGetTheDesktopMarkupAndRedirectsStayOnTheProxy) {
    DemoSite site;
    Proxy proxy(site.url(), true);
    auto direct = net::httpSend({"GET", site.url() + "/login", {}, {}}, {.timeout = 5s}).value();
    auto page = proxy.send("GET", "/login");
    ASSERT_EQ(page.status, 200);
    // The added markup makes up 2851 bytes, and Content-Length has to grow by the same amount or
    // clients would cut the page short. A change to the markup changes this number here and in
    // MarkupNeverChangesDownloadsOrRanges.
    EXPECT_EQ(page.body.size(), direct.body.size() + 2851);
    EXPECT_EQ(page.header("Content-Length"), std::to_string(direct.body.size() + 2851));
    EXPECT_NE(page.body.find("morvia-desktop-shell-server-style\">"), std::string::npos);
    EXPECT_LT(page.body.find("morvia-desktop-shell-server-style"), page.body.find("</head>"));
    EXPECT_LT(page.body.find("morvia-desktop-shell-settings-script"), page.body.find("</body>"));

    auto head = proxy.send("HEAD", "/login");
    EXPECT_EQ(head.status, 200);
    // A HEAD answer has no body to extend, so it keeps the site's length and differs from the
    // GET's by 2851.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(direct.body.size())) << "HEAD passes unchanged";
    auto png = proxy.send("GET", "/media/style2.png");
    EXPECT_EQ(png.body, test::readText(test::sourceDir() / "demo-site" / "media" / "style2.png"));

    auto moved = proxy.send("GET", "/__demo/redirect?to=/news%3Ftab%3D1");
    EXPECT_EQ(moved.status, 302);
    // This redirect comes back under the proxy's own address, which keeps the browser from leaving
    // it; the relative one below already stays there and is passed as sent.
    EXPECT_EQ(moved.header("Location"), proxy.handle.url + "/news?tab=1");
    auto relative = proxy.send("GET", "/news");
    EXPECT_EQ(relative.status, 303);
    EXPECT_EQ(relative.header("Location"), "/login?next=%2Fnews");
}

// A site address fixed at start (the policy's) is where hosted requests go,
// whatever the environment says.
TEST(Proxy, HostedRequestsGoToTheFixedSiteAddress) {
    DemoSite site(DemoSite::Scheme::https);
    const std::string port = std::to_string(site.port());
    EnvOverride base("MORVIA_PUBLIC_BASE_URL", "https://www.elsewhere.invalid");
    EnvOverride domain("MORVIA_TENANT_BASE_DOMAIN", std::string(test::kTestBaseDomain) + ":" + port);
    Proxy proxy(site.url(), false, {}, site.url());
    ASSERT_TRUE(proxy.c.updateTenantSelection(""));
    EXPECT_EQ(echoedHeader(proxy.send("GET", "/__demo/echo"), "Host"),
              std::vector<std::string>{"www.morvia.localhost:" + port});
    ASSERT_TRUE(proxy.c.updateTenantSelection("club"));
    EXPECT_EQ(echoedHeader(proxy.send("GET", "/__demo/echo"), "Host"),
              std::vector<std::string>{"club.morvia.localhost:" + port});
}

TEST(Proxy, HostedCommunitiesOverHttps) {
    DemoSite site(DemoSite::Scheme::https);
    const std::string port = std::to_string(site.port());
    EnvOverride base("MORVIA_PUBLIC_BASE_URL", site.url());
    EnvOverride domain("MORVIA_TENANT_BASE_DOMAIN", std::string(test::kTestBaseDomain) + ":" + port);
    Proxy proxy(site.url(), false);

    ASSERT_TRUE(proxy.c.updateTenantSelection("club"));
    EXPECT_EQ(echoedHeader(proxy.send("GET", "/__demo/echo"), "Host"),
              std::vector<std::string>{"club.morvia.localhost:" + port});
    // A choice takes effect with the very next request.
    ASSERT_TRUE(proxy.c.updateTenantSelection(""));
    EXPECT_EQ(echoedHeader(proxy.send("GET", "/__demo/echo"), "Host"),
              std::vector<std::string>{"www.morvia.localhost:" + port});
    ASSERT_TRUE(proxy.c.updateTenantSelection("club"));

    // A failed sign-in stores nothing; a successful one stores the session.
    auto refused = proxy.send("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "email=ann%40example.com&password=wrong&next=%2Fnews");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(savedSession(proxy.c), "");
    auto signedIn = proxy.send("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                               "email=ann%40example.com&password=morvia-demo&next=%2Fnews");
    EXPECT_EQ(signedIn.status, 303);
    EXPECT_EQ(signedIn.header("Location"), "/news");
    EXPECT_TRUE(signedIn.header("Set-Cookie").starts_with("halvorind_session=")) << "Set-Cookie passes as sent";
    const std::string session = savedSession(proxy.c);
    EXPECT_FALSE(session.empty());
    // The proxy attaches the session the page never sent.
    EXPECT_EQ(proxy.send("POST", "/api/mobile/ping").status, 204);
    EXPECT_EQ(proxy.send("GET", "/news").status, 200);

    const std::string log = proxy.fx.logText();
#ifdef _WIN32
    // DPAPI protects the sign-in for this Windows user.
    auto saved = loadStoredLoginCredentials(proxy.c);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->Identifier, "ann@example.com");
    EXPECT_EQ(saved->Password, "morvia-demo");
    EXPECT_EQ(test::readText(credentialStorePath(proxy.c)).find("morvia-demo"), std::string::npos);
#else
    // No Secret Service runs for this program: the sign-in is not kept.
    EXPECT_NE(log.find("] desktop credential save failed: "), std::string::npos) << log;
#endif
    EXPECT_EQ(log.find("morvia-demo"), std::string::npos);
    EXPECT_EQ(log.find(session), std::string::npos);
    EXPECT_EQ(log.find("ann@example.com"), std::string::npos);
}

#ifndef _WIN32
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

TEST(Proxy, LargeBodiesStreamInBoundedMemory) {
    DemoSite site;
    Proxy proxy(site.url(), true);
    Raw raw(proxy.port());
    const long before = residentKiB();
    raw.write("GET /__demo/download?mb=256 HTTP/1.1\r\nHost: " + proxy.handle.address +
              "\r\nCookie: " + proxy.handle.accessCookie + "\r\n\r\n");
    const std::string head = raw.head();
    // 256 * 1024 * 1024 = 268435456. Seeing the length in the header also shows that the download
    // is not re-framed as chunked.
    ASSERT_NE(head.find("Content-Length: 268435456"), std::string::npos) << head;
    size_t total = 0;
    long peak = 0;
    std::vector<char> buf(1 << 20);
    // Body bytes that came in together with the header are counted first; without them the loop
    // would wait for bytes that never come.
    total += raw.in.size();
    raw.in.consume(raw.in.size());
    while (total < 268435456) {
        total += raw.s.read_some(asio::buffer(buf));
        peak = std::max(peak, residentKiB());
    }
    EXPECT_EQ(total, 268435456u);
    EXPECT_LT(peak - before, 64 * 1024) << "a 256 MiB download must not be held in memory";
}
#endif

TEST(Proxy, WebSocketUpgradeTunnels) {
    DemoSite site;
    Proxy proxy(site.url(), true);
    Raw raw(proxy.port());
    raw.write("GET /__demo/ws HTTP/1.1\r\nHost: " + proxy.handle.address + "\r\nCookie: " +
              proxy.handle.accessCookie +
              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const std::string head = raw.head();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // The accept value RFC 6455 derives from the key sent above, so the site's own handshake came
    // through unchanged.
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    for (const std::string text : {"hello", "again"}) {
        // A client frame: 0x81 is a final text frame, the next byte the mask bit plus the length
        // (0x85 for 5 letters), then the mask 1 2 3 4. Each letter is XORed with mask byte i % 4.
        // One length byte is enough below 126.
        std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
        for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ "\x01\x02\x03\x04"[i % 4]);
        raw.write(frame);
        // The site's frame carries no mask: two bytes of head and the text, 7 bytes for "hello".
        // The second round shows the tunnel stays open after a message.
        EXPECT_EQ(raw.read(2 + text.size()), std::string("\x81") + static_cast<char>(text.size()) + text);
    }
}

// --- Tunnels end one direction at a time -----------------------------------

namespace websocket = boost::beast::websocket;
using Frames = std::vector<std::pair<int, std::string>>; // opcode, payload

const std::string kUpgradeToWebSocket =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
const std::string kNormalClosure = "\x03\xe8"; // close code 1000

// One final WebSocket frame as the wire carries it, masked when a client
// sends it. Payloads stay below 64 KiB.
std::string wsFrame(int opcode, std::string_view payload, bool masked) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const int maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        f += static_cast<char>(maskBit | payload.size());
    } else {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    }
    const std::string key = "\x5a\xc3\x01\x7e";
    if (masked) f += key;
    for (size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

// The frames in `bytes`; a frame cut short ends the list as opcode -1.
Frames wsFrames(std::string_view bytes) {
    Frames out;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (size_t at = 0; at < bytes.size();) {
        const size_t left = bytes.size() - at;
        size_t length = left < 2 ? 0 : byte(at + 1) & 0x7f;
        const bool masked = left >= 2 && (byte(at + 1) & 0x80);
        size_t head = length == 126 ? 4 : 2;
        if (length == 126 && left >= 4) length = byte(at + 2) << 8 | byte(at + 3);
        const size_t keyAt = at + head;
        if (masked) head += 4;
        if (left < 2 || length == 127 || left < head + length) {
            out.emplace_back(-1, bytes.substr(at));
            break;
        }
        std::string payload(bytes.substr(at + head, length));
        for (size_t i = 0; masked && i < payload.size(); ++i) payload[i] ^= bytes[keyAt + i % 4];
        out.emplace_back(byte(at) & 0x0f, std::move(payload));
        at += head + length;
    }
    return out;
}

// Text messages of growing size, some past the short length form.
std::vector<std::string> chatter(std::string_view who) {
    std::vector<std::string> out;
    for (int i = 0; i < 16; ++i) out.push_back(fmt::format("{} #{} ", who, i) + std::string(i * 173, 'a' + i));
    return out;
}

// What each side of a WebSocket gets from the other: every message, then
// the close with code 1000.
Frames messagesThenClose(const std::vector<std::string>& messages) {
    Frames out;
    for (const auto& m : messages) out.emplace_back(1, m);
    out.emplace_back(8, kNormalClosure);
    return out;
}

// Everything up to the end of the peer's side (after `already`), and what
// ended it: eof for a clean end.
std::pair<std::string, boost::system::error_code> readToEnd(asio::ip::tcp::socket& s, std::string already = {}) {
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(already), ec);
    return {std::move(already), ec};
}

// Sends `messages` (and then a close, 1000, and a TCP half-close when
// `end`). Errors show on the other side, which then misses frames or the
// end.
void say(asio::ip::tcp::socket& s, std::span<const std::string> messages, bool masked, bool end) {
    std::string out;
    for (const auto& m : messages) out += wsFrame(1, m, masked);
    if (end) out += wsFrame(8, kNormalClosure, masked);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(out), ec);
    if (end) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

// One side ends its WebSocket as a peer that closes at once does: last
// messages, close and TCP half-close together. The other side has half of
// its messages on the way by then and sends the rest and its close only
// once that end has reached it. Both sides must get every frame and a
// clean close, then the other's TCP end.
TEST(ProxyTunnel, EitherSideMayEndFirstAndStillGetsTheOthersLastFramesAndClose) {
    const auto pageSays = chatter("page");
    const auto siteSays = chatter("site");
    for (const bool pageEndsFirst : {true, false}) {
        SCOPED_TRACE(pageEndsFirst ? "the page ends first" : "the site ends first");
        auto talk = [](bool first, asio::ip::tcp::socket& s, std::string already, std::span<const std::string> says,
                       bool masked) {
            const size_t now = first ? says.size() : says.size() / 2;
            say(s, says.first(now), masked, first);
            auto heard = readToEnd(s, std::move(already));
            if (!first) say(s, says.subspan(now), masked, true);
            return heard;
        };
        std::promise<std::pair<std::string, boost::system::error_code>> siteHeard;
        ScriptedSite site([&](asio::ip::tcp::socket& s) {
            websocket::stream<asio::ip::tcp::socket&> ws(s); // for the handshake only
            boost::system::error_code ec;
            ws.accept(ec);
            if (ec) return siteHeard.set_value({"", ec});
            siteHeard.set_value(talk(!pageEndsFirst, s, "", siteSays, false));
        });
        Proxy proxy(site.url(), true);
        Raw page(proxy.port());
        page.write(proxy.requestHead("GET", "/chat") + kUpgradeToWebSocket);
        const std::string head = page.head();
        ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;

        const auto [pageBytes, pageEnd] = talk(pageEndsFirst, page.s, page.takeBuffered(), pageSays, true);
        EXPECT_EQ(pageEnd, asio::error::eof) << pageEnd.message();
        EXPECT_EQ(wsFrames(pageBytes), messagesThenClose(siteSays));
        const auto [siteBytes, siteEnd] = siteHeard.get_future().get();
        EXPECT_EQ(siteEnd, asio::error::eof) << siteEnd.message();
        EXPECT_EQ(wsFrames(siteBytes), messagesThenClose(pageSays));
    }
}

// Any upgrade is a byte stream: the site writes its last bytes and ends its
// side. The page gets every byte, then the end; its own direction stays open
// until it ends it too, or until the half-closed limit closes the tunnel.
TEST(ProxyTunnel, ARawUpgradePassesOnTheSitesEndAndKeepsThePagesDirection) {
    std::string last(300 * 1024, '\0'); // several relay buffers
    for (size_t i = 0; i < last.size(); ++i) last[i] = static_cast<char>(i * 7 % 251);
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        std::string pageSendsAfterTheEnd; // then ends its side; "" sends nothing and never ends
    };
    const Case cases[] = {
        {"the page answers and ends", kTunnelHalfClosedLimit, "the page's answer after the site's end"},
        {"the page never ends: the limit closes the tunnel", 50ms, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::pair<std::string, boost::system::error_code>> siteGot;
        ScriptedSite site([&](asio::ip::tcp::socket& s) {
            ScriptedSite::readHead(s);
            ScriptedSite::send(s, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x-raw\r\n\r\n" + last);
            boost::system::error_code ec;
            s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            std::string got;
            asio::read(s, asio::dynamic_buffer(got), ec);
            siteGot.set_value({got, ec});
        });
        ProxyLimits limits;
        limits.tunnelHalfClosedLimit = c.limit;
        Proxy proxy(site.url(), true, limits);
        Raw page(proxy.port());
        page.write(proxy.requestHead("GET", "/raw") + "Connection: Upgrade\r\nUpgrade: x-raw\r\n\r\n");
        const std::string head = page.head();
        ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
        const auto [bytes, end] = readToEnd(page.s, page.takeBuffered());
        EXPECT_EQ(end, asio::error::eof) << end.message();
        EXPECT_EQ(bytes.size(), last.size());
        EXPECT_TRUE(bytes == last) << "the site's bytes arrived changed";

        if (!c.pageSendsAfterTheEnd.empty()) {
            boost::system::error_code ec;
            asio::write(page.s, asio::buffer(c.pageSendsAfterTheEnd), ec);
            page.s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        }
        auto got = siteGot.get_future();
        ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << "the site's connection was never ended";
        const auto [siteBytes, siteEnd] = got.get();
        EXPECT_EQ(siteEnd, asio::error::eof) << siteEnd.message();
        EXPECT_EQ(siteBytes, c.pageSendsAfterTheEnd);
    }
}

TEST(Proxy, ShutdownEndsWithinTheDeadline) {
    // An upstream that accepts and never answers keeps one request open.
    asio::io_context ioc;
    // Port 0 lets the system pick a free one. accept is never called; the system completes the
    // connection by itself, so the proxy connects and waits for an answer.
    asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    auto proxy = std::make_unique<Proxy>("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), true);
    Raw idle(proxy->port());
    idle.write("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); // refused (403), connection stays open
    idle.head();
    Raw busy(proxy->port());
    busy.write("GET /hang HTTP/1.1\r\nHost: " + proxy->handle.address + "\r\nCookie: " +
               proxy->handle.accessCookie + "\r\n\r\n");
    // Gives the proxy time to pass the busy request on; a shutdown before that would find nothing
    // open to wait for.
    std::this_thread::sleep_for(200ms);

    const auto start = std::chrono::steady_clock::now();
    proxy->handle.shutdown();
    proxy->stopped = true;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);
    // The lower bound shows that shutdown waits for the hanging request, the upper one that it
    // gives up on it instead of waiting for good.
    EXPECT_GE(took, 1500ms) << "the open request was given its grace period";
    boost::system::error_code ec;
    char byte;
    // The error code overload is used because the failed read is the expected result.
    idle.s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "idle connections are closed";
    // The listener is gone.
    asio::ip::tcp::socket probe(ioc);
    probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy->port())}, ec);
    EXPECT_TRUE(ec);
}

TEST(ProxyHardening, OversizedRequestHeadersAreRefusedAndTheProxyLivesOn) {
    DemoSite site;
    Proxy proxy(site.url(), true);
    // Sizes around the largest value the header container can hold, and far
    // beyond it; with and without the access cookie (the limit comes first).
    for (const size_t size : {65533u, 65534u, 70000u, 300000u}) {
        for (const bool withCookie : {false, true}) {
            Raw raw(proxy.port());
            const std::string start = withCookie ? proxy.requestHead("GET", "/__demo/echo")
                                                 : "GET /__demo/echo HTTP/1.1\r\nHost: " + proxy.handle.address + "\r\n";
            // The proxy may answer before it has read everything.
            boost::system::error_code ignored;
            asio::write(raw.s, asio::buffer(start + "X-Big: " + std::string(size, 'a') + "\r\n\r\n"), ignored);
            const std::string head = raw.head();
            EXPECT_TRUE(head.starts_with("HTTP/1.1 431 ")) << size << " " << withCookie << ": " << head;
            EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
        }
    }
    // Many small fields count together.
    std::string many;
    // About 1013 bytes a field, some 101 KB together, though each is small by itself.
    for (int i = 0; i < 100; ++i) many += fmt::format("X-Field-{}: {}\r\n", i, std::string(1000, 'f'));
    Raw raw(proxy.port());
    boost::system::error_code ignored;
    asio::write(raw.s, asio::buffer(proxy.requestHead("GET", "/__demo/echo") + many + "\r\n"), ignored);
    EXPECT_TRUE(raw.head().starts_with("HTTP/1.1 431 "));
    // The proxy still serves.
    EXPECT_EQ(proxy.send("GET", "/__demo/status?code=200").status, 200);
}

TEST(ProxyHardening, HeaderValuesTheProxyComposesHoldNoControlCharacters) {
    DemoSite site;
    Proxy proxy(site.url(), false);
    // The bootstrap's next and the chooser's return path: a tab reads as
    // "//host" to browsers, CR/LF would add header lines.
    auto boot = net::httpSend({"GET", proxy.handle.bootstrapURL + "&next=%2F%09%2Fevil.example", {}, {}},
                              {.timeout = 5s});
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->status, 303);
    // next decodes to "/", a tab and "/evil.example". The whole value gives way to / instead of
    // being mended by dropping the tab, which would make it //evil.example.
    EXPECT_EQ(boot->header("Location"), "/");

    // return_to decodes to /news, a line break and a Set-Cookie line; copied into Location it
    // would end that field and start a new one.
    const std::string form =
        "form_token=" + proxy.chooserToken() + "&community=club&return_to=%2Fnews%0D%0ASet-Cookie%3A+injected%3D1";
    for (const char* expected : {"HTTP/1.1 200 ", "HTTP/1.1 303 "}) { // the switch, then the same community again
        Raw raw(proxy.port());
        raw.write(proxy.requestHead("POST", "/__desktop/tenant") +
                  "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: same-origin\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(form.size()) + "\r\n\r\n" + form);
        const std::string head = raw.head();
        EXPECT_TRUE(head.starts_with(expected)) << head;
        if (head.starts_with("HTTP/1.1 303 ")) EXPECT_NE(head.find("\r\nLocation: /\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("injected"), std::string::npos) << head;
    }
}

// The chooser answers the user's own top-level navigation only: a page's
// fetch, a frame, an object or another site's form neither sees it (and
// its form token) nor changes the community. A service worker is never
// installed through the proxy.
TEST(ProxyHardening, TheChooserAnswersOnlyTheUsersNavigationAndServiceWorkersAreRefused) {
    DemoSite site;
    Proxy proxy(site.url(), false);
    // Fetched once with a proper navigation and used in each POST, so a 403 below is due to the
    // request's metadata and not to a wrong token.
    const std::string token = proxy.chooserToken();
    ASSERT_TRUE(proxy.c.updateTenantSelection("alpha"));
    const std::string form = "form_token=" + token + "&community=beta&return_to=%2F";
    struct Case {
        const char* what;
        net::HeaderList metadata;
        int get;  // the chooser page
        int post; // a change with the right token
    };
    // The order matters: the last row is the one that switches to beta, and the rows before it
    // expect alpha to be still chosen. Another site may open the chooser at top level, but its
    // form cannot change the community.
    const Case cases[] = {
        {"a fetch", {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "same-origin"}}, 403, 403},
        {"a no-cors fetch", {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "same-origin"}}, 403, 403},
        {"a form into a frame", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-origin"}}, 403, 403},
        {"an object", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "object"}, {"Sec-Fetch-Site", "same-origin"}}, 403, 403},
        {"no metadata at all", {}, 403, 403},
        {"another site's top-level form", Proxy::navigation("cross-site"), 200, 403},
        {"the user's own navigation", Proxy::navigation(), 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(proxy.send("GET", "/__desktop/tenant", c.metadata).status, c.get);
        auto headers = c.metadata;
        headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        EXPECT_EQ(proxy.send("POST", "/__desktop/tenant", headers, form).status, c.post);
        EXPECT_EQ(proxy.c.currentTenantSlug(), c.post == 200 ? "beta" : "alpha");
    }

    // Either mark alone is enough for the refusal: the Service-Worker field or the fetch
    // destination.
    for (const net::HeaderList& worker : {net::HeaderList{{"Service-Worker", "script"}},
                                           net::HeaderList{{"Sec-Fetch-Dest", "serviceworker"}}}) {
        auto refused = proxy.send("GET", "/__demo/echo?worker=1", worker);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, "Forbidden: service workers are not available in the desktop app.\n");
    }
    EXPECT_EQ(site.logText().find("worker=1"), std::string::npos) << "no worker script reached the site";
}

TEST(ProxyHardening, InterimAnswersAreDroppedAndTheFinalOneForwarded) {
    // Three heads go out for a single request; an answer read up to the first blank line would be
    // the 100.
    ScriptedSite site(answerEach("HTTP/1.1 100 Continue\r\n\r\n"
                                 "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n"
                                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"));
    Proxy proxy(site.url(), true);
    Raw raw(proxy.port());
    for (int i = 0; i < 2; ++i) {
        // Twice on one connection: the final answer is not left unread.
        raw.write(proxy.requestHead("GET", "/page") + "\r\n");
        auto [head, body] = raw.answer();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
        EXPECT_EQ(head.find("Early"), std::string::npos) << head;
        EXPECT_EQ(body, "hello");
    }
    // A final answer left unread would have spoiled the connection for the second request; one
    // connection for both shows it was read to its end.
    EXPECT_EQ(site.connections(), 1);

    // 101 without an upgrade asked for is no answer to forward.
    ScriptedSite switcher(answerEach("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"));
    Proxy other(switcher.url(), true);
    EXPECT_EQ(other.send("GET", "/page").status, 502);
}

TEST(Proxy, StreamedBodiesPassOnAsTheyArrive) {
    // An event stream: the site sends the head with a first size line and
    // waits (up to 5 s) until the client has the head; then one event, and
    // waits until the client has it before it ends the body. Framing
    // arrives on its own (a size line, the last chunk), as a site may send
    // it. A second request on the connection then checks the body ended
    // cleanly.
    std::promise<void> clientGotHead, clientGotFirst;
    // A shared future can be waited on by the site's handler while the test keeps the promise. The
    // 5 s limits let the handler go on when the proxy holds something back, so the test fails with
    // a message instead of hanging.
    auto headSeen = clientGotHead.get_future().share();
    auto seen = clientGotFirst.get_future().share();
    std::atomic<bool> headFirst{false}, streamed{false};
    ScriptedSite site([&](asio::ip::tcp::socket& s) {
        if (ScriptedSite::readHead(s).empty()) return;
        // The trailing "d" line is the first chunk's size: 0xd = 13, the length of "data: first"
        // with its two line feeds. It goes out without data, so the proxy has a chunk begun but
        // nothing of its content.
        ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\nd\r\n");
        headFirst = headSeen.wait_for(5s) == std::future_status::ready;
        ScriptedSite::send(s, "data: first\n\n\r\n");
        streamed = seen.wait_for(5s) == std::future_status::ready;
        ScriptedSite::send(s, "d\r\ndata: again\n\n\r\n");
        std::this_thread::sleep_for(50ms);
        ScriptedSite::send(s, "0\r\n\r\n");
        // Waits for the second request on this same connection, which the proxy can reuse only
        // after reading the last chunk.
        if (ScriptedSite::readHead(s).empty()) return;
        ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Proxy proxy(site.url(), true);
    Raw raw(proxy.port());
    raw.write(proxy.requestHead("GET", "/events") + "\r\n");
    const std::string head = raw.head();
    // Set before any check can leave the test, so the site does not wait out its 5 s for a header
    // that has arrived.
    clientGotHead.set_value();
    ASSERT_NE(head.find("chunked"), std::string::npos) << head;
    // Reads one chunk: the size line byte by byte, as its length is unknown, then the data and the
    // CRLF behind it. stoul takes the size as hexadecimal and stops at the line end. The last
    // chunk has size 0 and gives an empty string.
    auto chunk = [&] {
        std::string line;
        while (!line.ends_with("\r\n")) line += raw.read(1);
        const size_t size = std::stoul(line, nullptr, 16);
        std::string data = raw.read(size);
        EXPECT_EQ(raw.read(2), "\r\n");
        return data;
    };
    EXPECT_EQ(chunk(), "data: first\n\n");
    clientGotFirst.set_value();
    EXPECT_EQ(chunk(), "data: again\n\n");
    EXPECT_EQ(chunk(), "");
    EXPECT_TRUE(headFirst) << "the head was held back until the site sent body bytes";
    EXPECT_TRUE(streamed) << "the first event was held back until the site sent more";
    raw.write(proxy.requestHead("GET", "/next") + "\r\n");
    auto [nextHead, body] = raw.answer();
    EXPECT_TRUE(nextHead.starts_with("HTTP/1.1 200 ")) << nextHead;
    EXPECT_EQ(body, "ok");
}

TEST(ProxyHardening, OnlyAnIdempotentRequestWithoutBodyIsSentTwice) {
    // Every connection answers its first request, then reads the next one
    // and closes without a byte: a kept-alive connection the site dropped.
    std::atomic<int> posts{0}, gets{0};
    ScriptedSite site([&](asio::ip::tcp::socket& s) {
        for (int n = 0;; ++n) {
            const std::string head = ScriptedSite::readHead(s);
            if (head.empty()) return;
            ScriptedSite::readBytes(s, ScriptedSite::contentLength(head));
            (head.starts_with("POST") ? posts : gets)++;
            if (n == 1) return;
            ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    Proxy proxy(site.url(), true);
    Raw raw(proxy.port());
    raw.write(proxy.requestHead("GET", "/a") + "\r\n");
    EXPECT_EQ(raw.answer().second, "ok");
    raw.write(proxy.requestHead("GET", "/b") + "\r\n");
    EXPECT_EQ(raw.answer().second, "ok") << "a GET is resent on a fresh connection";
    EXPECT_EQ(gets.load(), 3);

    raw.write(proxy.requestHead("POST", "/c") + "Content-Length: 4\r\n\r\nbody");
    auto [head, body] = raw.answer();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 502 ")) << head;
    EXPECT_EQ(posts.load(), 1) << "a POST is never sent twice";
    // Nor one without a body (a button's action may act on the site twice).
    Raw bare(proxy.port());
    bare.write(proxy.requestHead("GET", "/d") + "\r\n");
    EXPECT_EQ(bare.answer().second, "ok");
    bare.write(proxy.requestHead("POST", "/e") + "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(bare.head().starts_with("HTTP/1.1 502 "));
    EXPECT_EQ(posts.load(), 2);

    // Part of an answer arrived: not sent again either.
    std::atomic<int> seen{0};
    ScriptedSite partial([&](asio::ip::tcp::socket& s) {
        for (int n = 0;; ++n) {
            if (ScriptedSite::readHead(s).empty()) return;
            ++seen;
            if (n == 1) {
                ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nContent-Le");
                return;
            }
            ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    Proxy second(partial.url(), true);
    Raw raw2(second.port());
    raw2.write(second.requestHead("GET", "/a") + "\r\n");
    EXPECT_EQ(raw2.answer().second, "ok");
    raw2.write(second.requestHead("GET", "/b") + "\r\n");
    EXPECT_TRUE(raw2.head().starts_with("HTTP/1.1 502 "));
    EXPECT_EQ(seen.load(), 2);

    // A bodiless answer (204, 304, an answer to HEAD) that says the site
    // closes: the next request, a POST that cannot be sent twice, goes on a
    // fresh connection.
    ScriptedSite closing([](asio::ip::tcp::socket& s) {
        const std::string head = ScriptedSite::readHead(s);
        ScriptedSite::readBytes(s, ScriptedSite::contentLength(head));
        if (head.starts_with("POST")) {
            ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        } else if (head.starts_with("GET /unchanged")) {
            ScriptedSite::send(s, "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
        } else {
            const bool isHead = head.starts_with("HEAD");
            ScriptedSite::send(s, isHead ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
                                         : "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        }
    });
    Proxy third(closing.url(), true);
    for (const auto& [method, path] : {std::pair{"GET", "/empty"}, {"GET", "/unchanged"}, {"HEAD", "/page"}}) {
        SCOPED_TRACE(path);
        Raw raw3(third.port());
        raw3.write(third.requestHead(method, path) + "\r\n");
        EXPECT_TRUE(raw3.head().starts_with("HTTP/1.1 ")) << path;
        raw3.write(third.requestHead("POST", "/form") + "Content-Length: 4\r\n\r\nbody");
        auto [postHead, postBody] = raw3.answer();
        EXPECT_TRUE(postHead.starts_with("HTTP/1.1 200 ")) << postHead;
        EXPECT_EQ(postBody, "ok");
    }
}

TEST(ProxyHardening, BufferedBodiesAreCapped) {
    const std::string page = "<html><head></head><body>" + std::string(5000, 'p') + "</body></html>";
    std::atomic<int> loginBytes{0};
    ScriptedSite site([&](asio::ip::tcp::socket& s) {
        for (;;) {
            const std::string head = ScriptedSite::readHead(s);
            if (head.empty()) return;
            if (head.starts_with("POST /login")) {
                // Count the form's bytes on the wire, sent whole or chunked.
                std::string rest;
                if (head.find("Content-Length: ") != std::string::npos) {
                    rest = ScriptedSite::readBytes(s, ScriptedSite::contentLength(head));
                } else {
                    char c;
                    boost::system::error_code ec;
                    while (!rest.ends_with("0\r\n\r\n") && s.read_some(asio::buffer(&c, 1), ec) == 1) rest += c;
                }
                loginBytes = static_cast<int>(rest.size());
                ScriptedSite::send(s, "HTTP/1.1 303 See Other\r\nLocation: /news\r\n"
                                      "Set-Cookie: halvorind_session=fresh\r\nContent-Length: 0\r\n\r\n");
            } else if (head.starts_with("GET /chunked")) {
                ScriptedSite::send(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                                  "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                                  page.size(), page));
            } else if (head.starts_with("GET /huge")) {
                // Announces a terabyte and ends early.
                ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                      "Content-Length: 1099511627776\r\n\r\n<html>");
                return;
            } else if (head.starts_with("GET /cut")) {
                // A page under the markup limit that ends early.
                ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                      "Content-Length: 500\r\n\r\n<html><head>");
                return;
            } else {
                ScriptedSite::send(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                                  "Content-Length: {}\r\n\r\n{}",
                                                  page.size(), page));
            }
        }
    });
    ProxyLimits limits;
    limits.markupBodyLimit = 1000;
    limits.loginFormLimit = 100;
    Proxy proxy(site.url(), true, limits);
    for (const char* path : {"/sized", "/chunked"}) {
        auto res = proxy.send("GET", path);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, page) << path << ": a page over the limit streams through as sent";
    }
    Raw raw(proxy.port());
    raw.write(proxy.requestHead("GET", "/huge") + "\r\n");
    EXPECT_NE(raw.head().find("Content-Length: 1099511627776"), std::string::npos)
        << "nothing is allocated from an announced length";
    // A body the site cuts short ends the page's connection, streamed or
    // read for the markup (then before any byte of an answer): the page
    // sees the failure at once instead of waiting for the rest.
    EXPECT_TRUE(raw.closedWithin(5s)) << "streamed";
    Raw cut(proxy.port());
    cut.write(proxy.requestHead("GET", "/cut") + "\r\n");
    EXPECT_TRUE(cut.closedWithin(5s)) << "read for the markup";
    // Read before the sign-ins: the session each one sets starts a presence
    // ping, which gets a page of its own.
    const std::string pagesLog = proxy.fx.logText();
    EXPECT_EQ(test::countOccurrences(pagesLog, "] desktop proxy shell markup skipped: the page is larger than 1000 bytes"),
              3u)
        << pagesLog;

    // A sign-in form over the capture limit, sent chunked (no length known
    // up front), reaches the site whole and is not captured: one read in
    // whole, and one larger than a read of the relay buffer, of which only
    // a part was read when the limit was passed.
    for (const size_t pad : {300u, 100000u}) {
        const std::string form = "email=ann%40example.com&password=secret&pad=" + std::string(pad, 'x');
        loginBytes = 0;
        Raw login(proxy.port());
        login.write(proxy.requestHead("POST", "/login") +
                    "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", form.size(), form));
        EXPECT_TRUE(login.head().starts_with("HTTP/1.1 303 ")) << pad;
        EXPECT_GE(loginBytes.load(), static_cast<int>(form.size())) << pad;
    }
    const std::string log = proxy.fx.logText();
    EXPECT_NE(log.find("] desktop login capture failed: the sign-in form is larger than 100 bytes"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("desktop credential save failed"), std::string::npos) << "nothing was captured to save";
    EXPECT_EQ(savedSession(proxy.c), "fresh") << "the session capture still runs";
}

TEST(ProxyHardening, SlowAndIdleClientsAndStalledSitesAreClosed) {
    // A site that accepts and never speaks: a TLS handshake with it stalls.
    asio::io_context ioc;
    asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    ProxyLimits limits;
    // Short enough for a quick test and far enough apart to tell which limit closed a connection:
    // 400 ms for a header, 800 ms for an idle connection, 300 ms to reach the site.
    limits.headerTimeout = 400ms;
    limits.idleTimeout = 800ms;
    limits.connectTimeout = 300ms;
    DemoSite site;
    Proxy proxy(site.url(), true, limits);

    Raw half(proxy.port());
    half.write("GET /news HTTP/1.1\r\nHost: ");
    EXPECT_TRUE(half.closedWithin(2s)) << "a header never completed is closed";

    Raw trickle(proxy.port());
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
        // A byte every 100 ms: each read is quick, the whole header is not.
        boost::system::error_code ec;
        // A write can still succeed after the peer has closed, so the error may come a byte or
        // more later; closedWithin below covers a loop that ended without one.
        asio::write(trickle.s, asio::buffer("X", 1), ec);
        closed = static_cast<bool>(ec);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(closed || trickle.closedWithin(1s)) << "the header time limit covers the whole header";

    Raw idle(proxy.port());
    idle.write(proxy.requestHead("GET", "/__demo/status?code=200") + "\r\n");
    EXPECT_TRUE(idle.head().starts_with("HTTP/1.1 200 "));
    // 300 ms is below the idle limit of 800 ms; the second call then waits past it.
    EXPECT_FALSE(idle.closedWithin(300ms)) << "kept alive for a while";
    EXPECT_TRUE(idle.closedWithin(2s)) << "then closed when idle";

    // The connection itself succeeds, since the system completes it for a listening socket; with
    // an https address the proxy then waits for a TLS handshake that gets no reply, so
    // connectTimeout has to cover the handshake too.
    Proxy stalled("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), true, limits);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stalled.send("GET", "/news").status, 502);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(stalled.fx.logText().find("time limit exceeded"), std::string::npos) << stalled.fx.logText();
}

TEST(ProxyHardening, ResponseHeadersUpToTheLimitPass) {
    std::string cookies;
    // Each line is about 1017 bytes, 40 of them some 40.7 KB. With the 30000 of X-More the header
    // reaches about 70.7 KB and crosses the limit of 65536.
    for (int i = 0; i < 40; ++i) cookies += fmt::format("Set-Cookie: c{}={}\r\n", i, std::string(1000, 'v'));
    ScriptedSite site([&](asio::ip::tcp::socket& s) {
        for (;;) {
            const std::string head = ScriptedSite::readHead(s);
            if (head.empty()) return;
            const std::string extra = head.starts_with("GET /too-many") ? std::string("X-More: ") + std::string(30000, 'm') + "\r\n" : "";
            ScriptedSite::send(s, "HTTP/1.1 200 OK\r\n" + cookies + extra + "Content-Length: 2\r\n\r\nok");
        }
    });
    Proxy proxy(site.url(), true);
    auto many = proxy.send("GET", "/many");
    EXPECT_EQ(many.status, 200) << "about 40 KiB of cookies";
    EXPECT_EQ(many.body, "ok");
    auto tooMany = proxy.send("GET", "/too-many");
    EXPECT_EQ(tooMany.status, 502);
    EXPECT_NE(proxy.fx.logText().find("] desktop proxy error: the answer's header is larger than 65536 bytes"),
              std::string::npos)
        << proxy.fx.logText();
}

TEST(ProxyHardening, AnswersAreStoredUnderTheCommunityTheyWereSentFor) {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, release = false;
    ScriptedSite site([&](asio::ip::tcp::socket& s) {
        for (;;) {
            if (ScriptedSite::readHead(s).empty()) return;
            std::unique_lock lock(mu);
            arrived = true;
            cv.notify_all();
            cv.wait_for(lock, 5s, [&] { return release; });
            ScriptedSite::send(s, "HTTP/1.1 200 OK\r\nSet-Cookie: halvorind_session=alpha-session\r\n"
                                  "Content-Length: 0\r\n\r\n");
        }
    });
    Proxy proxy(site.url(), true);
    ASSERT_TRUE(proxy.c.updateTenantSelection("alpha"));
    std::thread request([&] { proxy.send("GET", "/news"); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return arrived; }));
    }
    // The user switches while the answer is on its way.
    ASSERT_TRUE(proxy.c.updateTenantSelection("beta"));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    request.join();
    EXPECT_EQ(savedSessionFor(proxy.c, "alpha"), "alpha-session");
    EXPECT_EQ(savedSessionFor(proxy.c, "beta"), "");
    EXPECT_EQ(savedSession(proxy.c), "") << "the chosen community (beta) got nothing";
}

TEST(ProxyHardening, OriginAndRefererNameTheSiteAndForeignOriginsAreRefused) {
    DemoSite site;
    Proxy proxy(site.url(), true);
    const std::string siteOrigin = site.url();
    auto res = proxy.send("GET", "/__demo/echo?x=1",
                          {{"Origin", proxy.handle.url}, {"Referer", proxy.handle.url + "/news?tab=1#top"}});
    ASSERT_EQ(res.status, 200) << res.body;
    // Both fields named the proxy's address, which means nothing to the site. Origin is replaced
    // whole, Referer keeps path and query, and the fragment #top is dropped.
    EXPECT_EQ(echoedHeader(res, "Origin"), std::vector<std::string>{siteOrigin});
    EXPECT_EQ(echoedHeader(res, "Referer"), std::vector<std::string>{siteOrigin + "/news?tab=1"});

    auto plain = proxy.send("GET", "/__demo/echo", {{"Referer", "https://elsewhere.example/page"}});
    EXPECT_TRUE(echoedHeader(plain, "Origin").empty()) << "no Origin stays no Origin";
    EXPECT_EQ(echoedHeader(plain, "Referer"), std::vector<std::string>{"https://elsewhere.example/page"});

    // The last two are near misses: the right host with another port, and the proxy's own URL with
    // a digit added, so a check of the beginning alone would let it through.
    for (const std::string& origin : std::vector<std::string>{"http://evil.example", "null", "http://127.0.0.1:1", proxy.handle.url + "0"}) {
        auto refused = proxy.send("POST", "/__demo/echo?refused=1", {{"Origin", origin}}, "x");
        EXPECT_EQ(refused.status, 403) << origin;
    }
    auto chooser = proxy.send("POST", "/__desktop/tenant", {{"Origin", "http://evil.example"},
                                                             {"Content-Type", "application/x-www-form-urlencoded"}},
                              "community=evil");
    EXPECT_EQ(chooser.status, 403) << "the chooser is not changed from another origin";
    EXPECT_EQ(site.logText().find("refused=1"), std::string::npos) << "nothing refused reached the site";
}

TEST(ProxyHardening, MarkupNeverChangesDownloadsOrRanges) {
    const std::string page = "<html><head></head><body>doc</body></html>";
    ScriptedSite site([&](asio::ip::tcp::socket& s) {
        for (;;) {
            const std::string head = ScriptedSite::readHead(s);
            if (head.empty()) return;
            // Both fields describe the exact bytes of the body, so they show whether the proxy
            // treats it as changed.
            std::string extra = "ETag: \"v1\"\r\nContent-MD5: abc=\r\n";
            int status = 200;
            if (head.starts_with("GET /download")) extra += "Content-Disposition: attachment; filename=\"a.html\"\r\n";
            if (head.starts_with("GET /inline")) extra += "Content-Disposition: inline\r\n";
            if (head.starts_with("GET /range")) {
                status = 206;
                // The page is 42 bytes, so the range reads 0-41 of 999; markup added to a part
                // would break the whole the client puts together.
                extra += fmt::format("Content-Range: bytes 0-{}/999\r\n", page.size() - 1);
            }
            ScriptedSite::send(s, fmt::format("HTTP/1.1 {} X\r\nContent-Type: text/html\r\n{}Content-Length: {}\r\n\r\n{}",
                                              status, extra, page.size(), page));
        }
    });
    Proxy proxy(site.url(), true);
    // An attachment is saved as a file and a part is joined to others, so neither may gain a byte,
    // and the fields about the body stay valid.
    for (const char* path : {"/download", "/range"}) {
        auto res = proxy.send("GET", path);
        EXPECT_EQ(res.body, page) << path;
        EXPECT_EQ(res.header("ETag"), "\"v1\"") << path;
        EXPECT_EQ(res.header("Content-MD5"), "abc=") << path;
    }
    for (const char* path : {"/inline", "/page"}) {
        auto res = proxy.send("GET", path);
        // Inline or without a disposition the page is for display: 42 + 2851 = 2893 bytes.
        EXPECT_EQ(res.body.size(), page.size() + 2851) << path;
        EXPECT_EQ(res.header("ETag"), "W/\"v1\"") << path << ": a changed body keeps only a weak validator";
        // A checksum of the site's bytes would be wrong for the new body, so it is removed.
        EXPECT_EQ(res.header("Content-MD5"), "") << path;
    }
}

} // namespace
} // namespace morvia::proxy
