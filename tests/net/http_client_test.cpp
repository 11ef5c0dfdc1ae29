// The HTTP client against the demo site: which redirects it follows and
// what it carries along.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/url.h"
#include "support/demo_site.h"
#include "support/scripted_site.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;
using test::answerEach;
using test::DemoSite;
using test::echoedHeader;
using test::ScriptedSite;

TEST(HttpClient, RedirectsToAnotherOriginCarryNoCookiesNorBody) {
    DemoSite site;
    const net::HttpClientOptions follow{.timeout = 10s, .redirects = net::RedirectPolicy::follow10};
    const net::HeaderList cookie{{"Cookie", "halvorind_session=s; morvia_desktop_access=k"}};
    auto same = net::httpSend({"GET", site.url() + "/__demo/redirect?to=/__demo/echo", cookie, {}}, follow);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(echoedHeader(*same, "Cookie"), std::vector<std::string>{"halvorind_session=s; morvia_desktop_access=k"});

    // The same server under another name is another origin (one its
    // certificate also names).
    const bool tls = site.url().starts_with("https:");
    const std::string otherAuthority = (tls ? "morvia.localhost:" : "localhost:") + std::to_string(site.port());
    const std::string other = (tls ? "https://" : "http://") + otherAuthority + "/__demo/echo";
    auto cross = net::httpSend({"GET", site.url() + "/__demo/redirect?url=" + net::queryEscape(other), cookie, {}}, follow);
    ASSERT_TRUE(cross) << cross.error().message();
    EXPECT_EQ(echoedHeader(*cross, "Host"), std::vector<std::string>{otherAuthority});
    EXPECT_TRUE(echoedHeader(*cross, "Cookie").empty());

    // A 307 keeps the method; the sign-in body does not go to another origin.
    ScriptedSite bouncer(answerEach("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + site.url() +
                                    "/__demo/echo\r\nContent-Length: 0\r\n\r\n"));
    net::HeaderList form = cookie;
    form.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto posted = net::httpSend({"POST", bouncer.url() + "/login", form, "email=a&password=secret"}, follow);
    ASSERT_TRUE(posted) << posted.error().message();
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, "") << "the body stayed behind";
    // After 301, 302 and 303 a POST goes on as a GET without its body, as
    // in browsers; 307 and 308 keep the method.
    for (const int code : {301, 302, 303, 307, 308}) {
        ScriptedSite mover(answerEach(fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}/__demo/echo\r\nContent-Length: 0\r\n\r\n",
                                                  code, site.url())));
        auto moved = net::httpSend({"POST", mover.url() + "/api/mobile/ping", form, "email=a&password=secret"}, follow);
        ASSERT_TRUE(moved) << code << ": " << moved.error().message();
        EXPECT_EQ(moved->status, 200) << code;
        EXPECT_EQ(moved->body.starts_with("{\"method\": \"GET\""), code < 307) << code << ": " << moved->body;
    }

    // https never follows to http.
    DemoSite plain(DemoSite::Scheme::http);
    DemoSite secure(DemoSite::Scheme::https);
    auto down = net::httpSend(
        {"GET", secure.url() + "/__demo/redirect?url=" + net::queryEscape(plain.url() + "/__demo/echo"), cookie, {}},
        follow);
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().message().find("refusing a redirect from https to \""), std::string::npos)
        << down.error().message();
    EXPECT_EQ(test::countOccurrences(plain.logText(), "GET /__demo/echo"), 0u) << "nothing was sent over http";
}

} // namespace
} // namespace morvia
