// The WebKitGTK view in a real window (Xvfb): its bindings, from bind() to a
// call from a page and the page's answer.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "communities/chooser.h"
#include "platform/webview/webkit_uri_linux.h"
#include "platform/webview/webview.h"
#include "support/scripted_site.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using test::ScriptedSite;

// A loopback site that serves fixed pages by path (404 for the rest) and
// keeps every request's first line with its Cookie header.
class PageSite {
public:
    using Pages = std::map<std::string, std::string>;
    PageSite() : PageSite(Pages{}) {}
    explicit PageSite(Pages pages)
        : pages_(std::move(pages)), site_([this](test::asio::ip::tcp::socket& s) { serve(s); }) {}
    std::string url() const { return site_.url(); }
    std::string hostAndPort() const { return url().substr(7); }
    Texts requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve(test::asio::ip::tcp::socket& s) {
        for (;;) {
            const std::string head = ScriptedSite::readHead(s);
            if (head.empty()) return;
            ScriptedSite::readBytes(s, ScriptedSite::contentLength(head));
            const std::string line = head.substr(0, head.find("\r\n"));
            const size_t cookie = head.find("\r\nCookie: ");
            {
                std::lock_guard lock(mu_);
                requests_.push_back(line + (cookie == std::string::npos
                                                ? ""
                                                : " cookie=" + head.substr(cookie + 10, head.find("\r\n", cookie + 2) - cookie - 10)));
            }
            const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
            const auto page = pages_.find(path);
            const std::string body = page == pages_.end() ? "not here" : page->second;
            ScriptedSite::send(s, std::string(page == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                      "\r\nContent-Type: text/html; charset=utf-8\r\nSet-Cookie: access=s3cret; Path=/; "
                                      "HttpOnly; SameSite=Lax\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    }

    const Pages pages_;
    mutable std::mutex mu_;
    Texts requests_; // guarded by mu_
    ScriptedSite site_;
};

struct WebKitView : testing::Test {
    std::shared_ptr<platform::WebView> view;

    void SetUp() override {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
            GTEST_SKIP() << "no display: run under xvfb-run (ctest runs these as webview_linux_tests)";
        }
        auto created = platform::createWebView({});
        ASSERT_TRUE(created) << created.error().message();
        view = *created;
    }
    void TearDown() override {
        if (view) view->destroy();
    }
    // Runs the UI loop until `done` or the limit; whether `done` came true.
    static bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(WebKitView, BindingsAreRefusedTwiceAndAfterTheFirstNavigation) {
    ASSERT_TRUE(view->bind("desktopIncomingText", 2, [](const Texts&) {}));
    const auto twice = view->bind("desktopIncomingText", 2, [](const Texts&) {});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "a binding named desktopIncomingText already exists");

    view->navigate("about:blank");
    const auto late = view->bind("late", 0, [](const Texts&) {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "bindings must be made before the first navigation");
}

// WebKit may hand a callback no request, or one without an address: the
// address is then empty, never a crash.
TEST(WebKitRequests, ANullAddressReadsAsEmpty) {
    EXPECT_EQ(platform::uriOf(nullptr), "");
    WebKitURIRequest* request = webkit_uri_request_new("http://127.0.0.1:4000/news");
    EXPECT_EQ(platform::uriOf(request), "http://127.0.0.1:4000/news");
    g_object_unref(request);
}

// A page calls its function once rightly and once with a number: the first
// runs the handler and resolves, the second is rejected with the reason.
TEST_F(WebKitView, CallsFromThePageRunTheirHandlerOrAreRejected) {
    PageSite own(PageSite::Pages{{"/", "<script>"
                        "record('one').then(() => record('resolved'));"
                        "record(1).catch((e) => record('rejected: ' + (e instanceof Error ? e.message : String(e))));"
                        "</script>"}});
    Texts records;
    view->setPageReach({own.url(), {}});
    ASSERT_TRUE(view->bind("record", 1, [&](const Texts& args) { records.push_back(args.at(0)); }));
    view->navigate(own.url() + "/");

    ASSERT_TRUE(pumpUntil([&] { return records.size() >= 3; })) << testing::PrintToString(records);
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (Texts{"one", "rejected: expected 1 text arguments", "resolved"}));
}

// A frame of another origin finds no function and cannot post to the
// handler itself (it cannot know the view's key); a page of another origin
// at the top gets no function either. Only the app's own page is answered,
// and the refusal is reported once for the page.
TEST_F(WebKitView, FramesAndOtherOriginsCannotCallTheBindings) {
    const std::string frameScript =
        "<script>"
        "const h = window.webkit.messageHandlers.record;"
        "const tell = (t) => parent.postMessage(t, '*');"
        "tell('frame function: ' + typeof window.record);"
        "h.postMessage(['a guess', ['from the frame']]).then(() => tell('frame answered'), (e) => tell('frame refused: ' + e.message));"
        "h.postMessage(['bare']).then(() => tell('bare answered'), (e) => tell('bare refused: ' + e.message));"
        "</script>";
    PageSite frame(PageSite::Pages{{"/frame", frameScript}});
    PageSite own(PageSite::Pages{{"/", "<script>"
                        "addEventListener('message', (e) => record(String(e.data)));"
                        "record('top');"
                        "</script><iframe src='" + frame.url() + "/frame'></iframe>"}});
    Texts records, refusals;
    view->setPageReach({own.url(), {frame.hostAndPort()}});
    view->setRefusedCallHandler([&](const std::string& name, const std::string& source) {
        refusals.push_back(name + " from " + source);
    });
    ASSERT_TRUE(view->bind("record", 1, [&](const Texts& args) { records.push_back(args.at(0)); }));
    view->navigate(own.url() + "/");

    ASSERT_TRUE(pumpUntil([&] { return records.size() >= 4; })) << testing::PrintToString(records);
    std::sort(records.begin(), records.end());
    const std::string refused = "calls are answered only for the app's own page";
    EXPECT_EQ(records, (Texts{"bare refused: " + refused, "frame function: undefined", "frame refused: " + refused, "top"}));
    EXPECT_EQ(refusals, (Texts{"record from a frame"}));
}

// The page reaches its own origin and the site's hosts; another local
// listener gets nothing (no image, fetch, WebSocket or stylesheet) and so
// never the cookies of the app's origin. A frame's mail link asks the
// filter without a gesture.
TEST_F(WebKitView, TheUsersLocalServicesAreOutOfReach) {
    PageSite listener;
    PageSite siteHost;
    const std::string other = listener.url();
    PageSite own(PageSite::Pages{{"/", "<link rel=stylesheet href='" + other + "/style.css'>"
                        "<img src='" + other + "/image.png'><img src='" + siteHost.url() + "/allowed.png'>"
                        "<iframe src='mailto:someone@example.com'></iframe>"
                        "<script>"
                        "fetch('" + other + "/fetch', {mode: 'no-cors', credentials: 'include'}).catch(() => {});"
                        "try { new WebSocket('ws://" + listener.hostAndPort() + "/socket'); } catch (e) {}"
                        "setTimeout(() => record('done'), 1500);"
                        "</script>"}});
    std::vector<platform::NavigationRequest> asked;
    view->setNavigationFilter([&](const platform::NavigationRequest& r) {
        asked.push_back(r);
        return r.url.starts_with(own.url());
    });
    view->setPageReach({own.url(), {siteHost.hostAndPort()}});
    bool done = false;
    ASSERT_TRUE(view->bind("record", 1, [&](const Texts&) { done = true; }));
    view->navigate(own.url() + "/");

    ASSERT_TRUE(pumpUntil([&] { return done; }));
    EXPECT_EQ(listener.requests(), Texts{}) << "another loopback port was reached";
    const Texts allowed = siteHost.requests();
    ASSERT_EQ(allowed.size(), 1u) << "the site's own host stays in reach";
    EXPECT_TRUE(allowed[0].starts_with("GET /allowed.png HTTP/1.1")) << allowed[0];
    const auto mail = std::find_if(asked.begin(), asked.end(),
                                   [](const auto& r) { return r.url.starts_with("mailto:"); });
    ASSERT_NE(mail, asked.end());
    EXPECT_FALSE(mail->userGesture);
}

// What one community's page leaves in the shared origin is gone when the
// next community's page opens: the page that ends a switch empties local
// and session storage and the databases in the real engine (which ignores
// Clear-Site-Data).
TEST_F(WebKitView, NothingAPageStoredOutlivesASwitchOfCommunity) {
    PageSite own(PageSite::Pages{
        {"/b", "<script>"
               "localStorage.setItem('left', 'by b'); sessionStorage.setItem('left', 'by b');"
               "const open = indexedDB.open('b-data');"
               "open.onsuccess = () => { open.result.close(); location = '/switch'; };"
               "</script>"},
        {"/switch", switchedCommunityPage("/a").body},
        {"/a", "<script>"
               "indexedDB.databases().then((dbs) => record(JSON.stringify({"
               "local: localStorage.getItem('left'), session: sessionStorage.getItem('left'),"
               "databases: dbs.map((d) => d.name)})));"
               "</script>"},
    });
    std::string seen;
    view->setPageReach({own.url(), {}});
    ASSERT_TRUE(view->bind("record", 1, [&](const Texts& args) { seen = args.at(0); }));
    view->navigate(own.url() + "/b");
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, R"({"local":null,"session":null,"databases":[]})");
}

} // namespace
} // namespace morvia
