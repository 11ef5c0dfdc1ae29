#include <gtest/gtest.h>

#include "credentials/session_cookie.h"
#include "platform/system/data_protection.h"
#include "state/controller.h"
#include "support/test_support.h"

namespace morvia {
namespace {

// Run without any D-Bus session: protection must fail clearly rather than
// fall back to anything weaker.
TEST(NoSecretService, ProtectionFailsClearly) {
    test::EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvia-test-bus");
    auto blob = platform::protectBytes("{\"identifier\":\"a\",\"password\":\"b\"}");
    ASSERT_FALSE(blob);
    EXPECT_TRUE(blob.error().message().starts_with("could not read the credential key from the Secret Service: "))
        << blob.error().message();
}

// Without protection a session is never written at all: an older file's
// clear session is taken out of the file at load and lasts for this run
// only, like a new one the site sets, and both are logged.
TEST(NoSecretService, SessionsAreKeptForThisRunOnly) {
    test::EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvia-test-bus");
    test::SettingsHome home;
    const auto file = home.settingsDir() / "chat.settings";
    test::writeText(file, R"({"tenant_slug":"club","tenant_sessions":{"club":"old-clear-session"}})");
    ASSERT_TRUE(home.c.loadSettings());
    EXPECT_EQ(savedSessionFor(home.c, "club"), "old-clear-session");
    setSavedSessionFor(home.c, "rival", "new-session");
    EXPECT_EQ(savedSessionFor(home.c, "rival"), "new-session");

    const std::string text = test::readText(file);
    EXPECT_EQ(text.find("old-clear-session"), std::string::npos) << text;
    EXPECT_EQ(text.find("new-session"), std::string::npos) << text;
    EXPECT_EQ(text.find("tenant_sessions"), std::string::npos) << text;
    EXPECT_NE(text.find("\"tenant_slug\": \"club\""), std::string::npos) << "the rest of the file stays";
    const std::string log = home.fx.logText();
    EXPECT_NE(log.find("] desktop session for club kept for this run only: could not read the credential key"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] desktop session for rival kept for this run only: "), std::string::npos) << log;
}

} // namespace
} // namespace morvia
