// Automatic sign-in against the real demo site (local mode), with the
// credentials protected by the test's own Secret Service natively and by
// DPAPI on Windows (where the site is https, through Schannel).
#include <gtest/gtest.h>

#include "credentials/auto_login.h"
#include "credentials/credential_store.h"
#include "credentials/session_cookie.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/files/paths.h"
#include "state/controller.h"
#include "support/demo_site.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

// Joins a demo site with a settings home whose controller has loaded its settings and selected the
// community with the empty slug, logged as __default__. The tests judge by three things: the
// site's log of requests, the session the controller holds and the application's own log.
struct AutoLogin : testing::Test, test::SettingsHome {
    test::DemoSite site;
    test::EnvOverride local{"PELLMAR_DESKTOP_LOCAL_SERVER", "1"};

    void SetUp() override {
        ASSERT_TRUE(c.loadSettings());
        ASSERT_TRUE(c.updateTenantSelection(""));
    }
    // A session the demo site accepts, made through its sign-in form.
    std::string signIn() { return performCredentialLogin(site.url(), "ann@example.com", "morvia-demo").value(); }
    // Counts in the site's log, so it shows which requests really arrived rather than what the
    // client believes it sent.
    size_t count(std::string_view what) const { return test::countOccurrences(site.logText(), what); }
    // Makes the site answer session checks with the given status from now on. The doubled braces
    // are fmt's escape for single ones, so 500 sends {"ping_status": 500}. The 200 is required
    // because a setting that was not accepted would leave the test running against a healthy
    // check.
    void forcePingStatus(int status) {
        auto r = net::httpSend({"POST", site.url() + "/__demo/config", {{"Content-Type", "application/json"}},
                                fmt::format("{{\"ping_status\": {}}}", status)},
                               {.timeout = 5s});
        ASSERT_TRUE(r && r->status == 200);
    }
};

TEST_F(AutoLogin, NothingIsSentWithoutStoredCredentials) {
    setSavedSession(c, "some-session");
    attemptAutoLogin(c, site.url());
    EXPECT_EQ(count("POST /api/mobile/ping"), 0u);
    EXPECT_EQ(count("POST /login"), 0u);
    EXPECT_EQ(savedSession(c), "some-session");
}

TEST_F(AutoLogin, AcceptedSessionIsKept) {
    ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "morvia-demo"));
    const std::string session = signIn();
    setSavedSession(c, session);
    const size_t logins = count("POST /login");
    attemptAutoLogin(c, site.url());
    EXPECT_EQ(savedSession(c), session);
    EXPECT_EQ(count("POST /api/mobile/ping"), 1u);
    EXPECT_EQ(count("POST /login"), logins) << "no sign-in when the session is accepted";
    EXPECT_EQ(fx.logText().find("auto login"), std::string::npos);
}

TEST_F(AutoLogin, RejectedSessionIsReplacedBySigningIn) {
    ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "morvia-demo"));
    setSavedSession(c, "expired-session");
    attemptAutoLogin(c, site.url());
    const std::string fresh = savedSession(c);
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, "expired-session");
    EXPECT_TRUE(savedSessionStillValid(site.url(), fresh).value());
    const std::string log = fx.logText();
    EXPECT_NE(log.find("] desktop auto login succeeded for tenant __default__\n"), std::string::npos) << log;
    for (const std::string& secret : std::vector<std::string>{"morvia-demo", "ann@example.com", fresh}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds no secret";
    }
}

TEST_F(AutoLogin, FailedCheckClearsAndSignsIn) {
    ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "morvia-demo"));
    setSavedSession(c, signIn());
    forcePingStatus(500);
    attemptAutoLogin(c, site.url());
    EXPECT_NE(fx.logText().find("] desktop session validation failed: "
                                "unexpected status 500 while validating saved desktop session\n"),
              std::string::npos);
    EXPECT_NE(fx.logText().find("] desktop auto login succeeded"), std::string::npos);
}

TEST_F(AutoLogin, WrongPasswordLeavesNoSession) {
    ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "not-the-password"));
    setSavedSession(c, "expired-session");
    attemptAutoLogin(c, site.url());
    EXPECT_EQ(savedSession(c), "");
    EXPECT_NE(fx.logText().find("] desktop auto login failed: login did not return a session cookie (status 200)\n"),
              std::string::npos)
        << fx.logText();
}

// Started again after the site address changed: the session and sign-in
// saved for the earlier site are neither checked nor used, so the site in
// use now receives nothing of them.
TEST_F(AutoLogin, NothingSavedForAnotherSiteIsSent) {
    ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "morvia-demo"));
    setSavedSession(c, signIn());
    const size_t logins = count("POST /login");

    test::EnvOverride moved{"MORVIA_PUBLIC_BASE_URL", "https://www.elsewhere.test"};
    ASSERT_TRUE(c.loadSettings()); // as the next start does
    attemptAutoLogin(c, site.url());
    EXPECT_EQ(count("POST /api/mobile/ping"), 0u);
    EXPECT_EQ(count("POST /login"), logins);
    EXPECT_EQ(savedSession(c), "");
    const std::string log = fx.logText();
    EXPECT_EQ(log.find("desktop auto login succeeded"), std::string::npos) << log;
    EXPECT_NE(log.find("] desktop sign-in for __default__ not used: it was saved for https://www.morvia.chat, "
                       "not https://www.elsewhere.test\n"),
              std::string::npos)
        << log;
}

TEST(AutoLoginRequests, StatusRulesAndFormEncoding) {
    // A space becomes + and a real + becomes %2B, which keeps the two apart when the form is
    // decoded. Separators inside a value are escaped too, so p&w+=% stays one field.
    EXPECT_EQ(net::encodeForm({{"email", "a b@x.org"}, {"next", "/news"}, {"password", "p&w+=%"}}),
              "email=a+b%40x.org&next=%2Fnews&password=p%26w%2B%3D%25");
    // An empty address or a blank session gives a plain false rather than an error.
    EXPECT_FALSE(savedSessionStillValid("", "x").value());
    EXPECT_FALSE(savedSessionStillValid("http://127.0.0.1:1", "  ").value());
    // An identifier of blanks counts as missing and is reported as such, not as a failed
    // connection.
    auto incomplete = performCredentialLogin("http://127.0.0.1:1", " ", "pw");
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().message(), "desktop login credentials are incomplete");
}

} // namespace
} // namespace morvia
