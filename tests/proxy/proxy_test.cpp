// The proxy against the real demo site: over HTTP in local mode, and over
// HTTPS with a test CA in hosted mode, communities on sub-domains of
// morvia.localhost (which resolves to loopback).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/controller.h"
#include "core/text.h"
#include "platform/paths.h"
#include "proxy/desktop_proxy.h"
#include "support/demo_site.h"
#include "support/test_support.h"
#include "upstream/local_server.h"

namespace morvia {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::DemoSite;
using test::EnvOverride;

// A client controller with its settings in a temporary folder and a running
// proxy in front of `upstream`.
struct Proxy : test::SettingsHome {
    EnvOverride mode;
    DesktopProxyHandle handle;
    bool stopped = false;

    Proxy(const std::string& upstream, bool local) : mode("PELLMAR_DESKTOP_LOCAL_SERVER", local ? "1" : "0") {
        EXPECT_TRUE(c.loadSettings());
        auto started = startDesktopProxy(c, upstream);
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
        net::HttpRequest req = desktopProxyRequest(c, std::move(method), path);
        req.headers.insert(req.headers.end(), headers.begin(), headers.end());
        req.body = std::move(body);
        auto res = net::httpSend(req, {.timeout = 10s});
        if (!res) throw std::runtime_error(res.error().message());
        return *res;
    }
    int port() const { return std::stoi(handle.address.substr(handle.address.rfind(':') + 1)); }
};

std::vector<std::string> echoedHeader(const net::HttpResponse& res, std::string_view name) {
    std::vector<std::string> out;
    const auto doc = nlohmann::json::parse(res.body);
    for (const auto& h : doc["headers"]) {
        if (equalFoldAscii(h[0].get<std::string>(), name)) out.push_back(h[1].get<std::string>());
    }
    return out;
}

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
};

TEST(Proxy, ForwardsWithDesktopHeaderRules) {
    DemoSite site;
    Proxy proxy(site.url(), true);
    ASSERT_TRUE(proxy.c.updateTenantSelection("club"));
    proxy.c.setSavedSession("saved-session");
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
    EXPECT_EQ(echoedHeader(res, "Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(site.port())});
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
        Proxy proxy("http://exa mple", true);
        auto res = proxy.send("GET", "/news");
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, "Morvia desktop proxy error.\n");
        EXPECT_NE(proxy.fx.logText().find("] desktop proxy upstream parse failed: "), std::string::npos);
    }
    {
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

TEST(Proxy, WithoutACommunityEverythingGoesToTheChooser) {
    DemoSite site;
    Proxy proxy(site.url(), false);
    for (const char* method : {"GET", "POST"}) {
        auto res = proxy.send(method, "/chat?x=1");
        EXPECT_EQ(res.status, 303);
        EXPECT_EQ(res.header("Location"), "/__desktop/tenant?return_to=%2Fchat%3Fx%3D1");
    }
    EXPECT_TRUE(site.logText().find("/chat") == std::string::npos) << "nothing reaches the site";

    // Local mode never redirects to the chooser.
    Proxy local(site.url(), true);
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
    EXPECT_EQ(page.body.size(), direct.body.size() + 2851);
    EXPECT_EQ(page.header("Content-Length"), std::to_string(direct.body.size() + 2851));
    EXPECT_NE(page.body.find("morvia-desktop-shell-server-style\">"), std::string::npos);
    EXPECT_LT(page.body.find("morvia-desktop-shell-server-style"), page.body.find("</head>"));
    EXPECT_LT(page.body.find("morvia-desktop-shell-settings-script"), page.body.find("</body>"));

    auto head = proxy.send("HEAD", "/login");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(direct.body.size())) << "HEAD passes unchanged";
    auto png = proxy.send("GET", "/media/style2.png");
    EXPECT_EQ(png.body, test::readText(test::sourceDir() / "demo-site" / "media" / "style2.png"));

    auto moved = proxy.send("GET", "/__demo/redirect?to=/news%3Ftab%3D1");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), proxy.handle.url + "/news?tab=1");
    auto relative = proxy.send("GET", "/news");
    EXPECT_EQ(relative.status, 303);
    EXPECT_EQ(relative.header("Location"), "/login?next=%2Fnews");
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
    EXPECT_EQ(proxy.c.savedSession(), "");
    auto signedIn = proxy.send("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                               "email=ann%40example.com&password=morvia-demo&next=%2Fnews");
    EXPECT_EQ(signedIn.status, 303);
    EXPECT_EQ(signedIn.header("Location"), "/news");
    EXPECT_TRUE(signedIn.header("Set-Cookie").starts_with("halvorind_session=")) << "Set-Cookie passes as sent";
    const std::string session = proxy.c.savedSession();
    EXPECT_FALSE(session.empty());
    // The proxy attaches the session the page never sent.
    EXPECT_EQ(proxy.send("POST", "/api/mobile/ping").status, 204);
    EXPECT_EQ(proxy.send("GET", "/news").status, 200);

    const std::string log = proxy.fx.logText();
    EXPECT_NE(log.find("] desktop credential save failed: "), std::string::npos) << log;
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
    ASSERT_NE(head.find("Content-Length: 268435456"), std::string::npos) << head;
    size_t total = 0;
    long peak = 0;
    std::vector<char> buf(1 << 20);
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
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    for (const std::string text : {"hello", "again"}) {
        std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
        for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ "\x01\x02\x03\x04"[i % 4]);
        raw.write(frame);
        EXPECT_EQ(raw.read(2 + text.size()), std::string("\x81") + static_cast<char>(text.size()) + text);
    }
}

TEST(Proxy, ShutdownEndsWithinTheDeadline) {
    // An upstream that accepts and never answers keeps one request open.
    asio::io_context ioc;
    asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    auto proxy = std::make_unique<Proxy>("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), true);
    Raw idle(proxy->port());
    idle.write("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); // refused (403), connection stays open
    idle.head();
    Raw busy(proxy->port());
    busy.write("GET /hang HTTP/1.1\r\nHost: " + proxy->handle.address + "\r\nCookie: " +
               proxy->handle.accessCookie + "\r\n\r\n");
    std::this_thread::sleep_for(200ms);

    const auto start = std::chrono::steady_clock::now();
    proxy->handle.shutdown();
    proxy->stopped = true;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);
    EXPECT_GE(took, 1500ms) << "the open request was given its grace period";
    boost::system::error_code ec;
    char byte;
    idle.s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "idle connections are closed";
    // The listener is gone.
    asio::ip::tcp::socket probe(ioc);
    probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy->port())}, ec);
    EXPECT_TRUE(ec);
}

} // namespace
} // namespace morvia
