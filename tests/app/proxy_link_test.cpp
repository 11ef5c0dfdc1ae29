#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/proxy_link.h"
#include "credentials/session_cookie.h"
#include "state/controller.h"
#include "support/test_support.h"

namespace morvia {
namespace {

// What the proxy is told of the state, and what it changes there: a session
// lands under the community the proxy names (not the one chosen meanwhile),
// and presence is asked for a ping exactly when an answer carried the
// session cookie, changed or not.
TEST(ProxyLink, SessionsLandUnderTheNamedCommunityAndAskForAPing) {
    test::SettingsHome home;
    appController& c = home.c;
    ASSERT_TRUE(c.loadSettings());
    ASSERT_TRUE(c.updateTenantSelection("club"));
    int pings = 0;
    ProxyLink link(c, [&pings] { ++pings; });

    struct Case {
        std::vector<std::string> setCookies;
        int pings;               // asked for so far
        std::string otherStored; // the session "other" holds afterwards
    };
    const Case cases[] = {
        {{"unrelated=1; Path=/"}, 0, ""},
        {{"halvorind_session=s1; Path=/; HttpOnly"}, 1, "s1"},
        {{"halvorind_session=s1"}, 2, "s1"}, // the same session again still pings
        {{"a=1", "halvorind_session=s2", "halvorind_session=s3"}, 3, "s2"},
        {{"halvorind_session="}, 4, ""}, // the site ended the session
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.setCookies.back());
        link.captureSession(k.setCookies, "other");
        EXPECT_EQ(pings, k.pings);
        EXPECT_EQ(link.savedSessionFor("other"), k.otherStored);
        EXPECT_EQ(savedSessionFor(c, "other"), k.otherStored);
        EXPECT_EQ(savedSession(c), "") << "the chosen community (club) got nothing";
    }

    link.sessionSeen();
    EXPECT_EQ(pings, 5);
    ASSERT_TRUE(setSavedSessionFor(c, "club", "club-session"));
    EXPECT_EQ(link.sessionCookieLine({"a=1"}, "club"), "a=1; halvorind_session=club-session");
    EXPECT_EQ(link.sessionCookieLine({"halvorind_session=club-session"}, "club"), std::nullopt);
    EXPECT_EQ(link.sessionCookieLine({"a=1"}, "other"), std::nullopt) << "no session saved for it";
}

TEST(ProxyLink, TheCommunityAndTheSiteAreTheStates) {
    test::SettingsHome home;
    appController& c = home.c;
    ASSERT_TRUE(c.loadSettings());
    ProxyLink link(c, {});
    EXPECT_FALSE(link.communityChosen());
    ASSERT_TRUE(c.updateTenantSelection("North Shore"));
    EXPECT_TRUE(link.communityChosen());
    EXPECT_EQ(link.currentCommunity(), "north-shore");
    EXPECT_EQ(link.site().fixed, std::nullopt);
    c.site.fixed = "https://www.hub.example";
    EXPECT_EQ(link.site().fixed, "https://www.hub.example");
    EXPECT_EQ(&link.choices(), static_cast<TenantChoices*>(&c));
    link.sessionSeen(); // no ping wired: nothing happens
}

} // namespace
} // namespace morvia
