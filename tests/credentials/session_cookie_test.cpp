#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "credentials/session_cookie.h"
#include "platform/files/paths.h"
#include "state/controller.h"
#include "support/test_support.h"

namespace morvia {
namespace {

struct Sessions : testing::Test, test::SettingsHome {

    void SetUp() override { ASSERT_TRUE(c.loadSettings()); }
};

TEST_F(Sessions, ResponseCookieReading) {
    // The first cookie with the name wins. Its value ends at the semicolon and is trimmed.
    EXPECT_EQ(responseSessionCookie({"other=1", "halvorind_session= v1 ; Path=/", "halvorind_session=v2"}), "v1");
    // The name must match in full and in case, so neither of these is the session cookie.
    EXPECT_EQ(responseSessionCookie({"Halvorind_Session=x", "halvorind_sessionx=y"}), "");
    EXPECT_EQ(responseSessionCookie({}), "");
}

TEST_F(Sessions, CaptureStoresPerCommunityAndRemovesOnEmpty) {
    ASSERT_TRUE(c.updateTenantSelection("club"));
    captureSessionFromResponse(c, {"halvorind_session=first; Max-Age=0", "halvorind_session=second"});
    EXPECT_EQ(savedSession(c), "first") << "Max-Age is ignored; only the first cookie counts";
    EXPECT_NE(settingsText().find("\"club\": \""), std::string::npos);
    EXPECT_EQ(settingsText().find("first"), std::string::npos) << "sessions rest sealed only";
    EXPECT_NE(settingsText().find("\"remember_login\": true"), std::string::npos);

    ASSERT_TRUE(c.updateTenantSelection(""));
    EXPECT_EQ(savedSession(c), "");
    setSavedSession(c, "  main-value  ");
    EXPECT_EQ(savedSession(c), "main-value");
    EXPECT_NE(settingsText().find("\"__default__\": \""), std::string::npos);
    EXPECT_EQ(settingsText().find("main-value"), std::string::npos);

    captureSessionFromResponse(c, {"halvorind_session=; Path=/"});
    captureSessionFromResponse(c, {"unrelated=1"});
    ASSERT_TRUE(c.updateTenantSelection("club"));
    EXPECT_EQ(savedSession(c), "first");
    captureSessionFromResponse(c, {"halvorind_session="});
    EXPECT_EQ(settingsText().find("sealed_sessions"), std::string::npos);
    EXPECT_NE(settingsText().find("\"remember_login\": false"), std::string::npos);
}

TEST_F(Sessions, TheFileIsWrittenOnlyWhenTheSessionChanges) {
    ASSERT_TRUE(c.updateTenantSelection("club"));
    EXPECT_TRUE(setSavedSessionFor(c, "club", "v1"));
    // Anything written from now on would replace this marker.
    const auto file = settingsDir() / "chat.settings";
    test::writeText(file, "marker");
    EXPECT_FALSE(setSavedSessionFor(c, "club", " v1 "));
    captureSessionFromResponse(c, {"halvorind_session=v1; Path=/"});
    EXPECT_EQ(test::readText(file), "marker") << "a session sent again changes nothing on disk";

    // Another community's session is its own, whatever is chosen.
    EXPECT_TRUE(setSavedSessionFor(c, "other", "v2"));
    EXPECT_EQ(savedSessionFor(c, "other"), "v2");
    EXPECT_EQ(savedSession(c), "v1");
    EXPECT_EQ(applySavedSessionCookie(c, {"a=1"}, "other"), "a=1; halvorind_session=v2");
    EXPECT_NE(settingsText().find("\"other\": \""), std::string::npos);
    EXPECT_EQ(settingsText().find("\"v2\""), std::string::npos);
}

TEST_F(Sessions, SavedSessionGoesOnRequests) {
    EXPECT_EQ(applySavedSessionCookie(c, {"a=1"}), std::nullopt) << "no saved session: request unchanged";
    ASSERT_TRUE(c.updateTenantSelection("club"));
    setSavedSession(c, "saved");
    EXPECT_EQ(applySavedSessionCookie(c, {"halvorind_session= saved "}), std::nullopt);
    EXPECT_EQ(applySavedSessionCookie(c, {"a=1; halvorind_session=page; b=2"}), "a=1; halvorind_session=saved; b=2");
    EXPECT_EQ(applySavedSessionCookie(c, {}), "halvorind_session=saved");
}

} // namespace
} // namespace morvia
