#include <gtest/gtest.h>

#include <mutex>

#include "platform/files/paths.h"
#include "state/controller.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

struct Selection : testing::Test, test::SettingsHome {
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", "hub.example"};
    test::EnvOverride publicURL{"MORVIA_PUBLIC_BASE_URL", "https://www.hub.example"};

    void SetUp() override { ASSERT_TRUE(c.loadSettings()); }
};

TEST_F(Selection, ChoosingUpdatesStateAndFile) {
    EXPECT_FALSE(c.isTenantConfigured());
    auto first = c.updateTenantSelection(" North_Shore ");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->slug, "north-shore");
    EXPECT_TRUE(first->changed);
    EXPECT_TRUE(c.isTenantConfigured());
    EXPECT_EQ(c.currentTenantSlug(), "north-shore");
    EXPECT_EQ(c.currentHostedDesktopAppURL().value(), "https://north-shore.hub.example");

    // Again: unchanged, no duplicate, file rewritten.
    fs::remove(home / "morvia" / "chat.settings");
    auto again = c.updateTenantSelection("north-shore");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(c.recentTenants(), RecentTenantList{"north-shore"});
    EXPECT_NE(settingsText().find("\"tenant_slug\": \"north-shore\""), std::string::npos);

    // The main community, in any of its spellings.
    for (const char* main : {"", "www", "hub.example", "www.hub.example", "HUB"}) {
        ASSERT_TRUE(c.updateTenantSelection(main)) << main;
        EXPECT_EQ(c.currentTenantSlug(), "") << main;
        EXPECT_EQ(c.recentTenants().front(), "") << main;
    }
    EXPECT_EQ(c.recentTenants(), (RecentTenantList{"", "north-shore"}));
    EXPECT_EQ(settingsText().find("tenant_slug"), std::string::npos);
    EXPECT_NE(settingsText().find("\"recent_tenants\": [\n    \"\",\n    \"north-shore\"\n  ]"), std::string::npos);
}

TEST_F(Selection, RecentListKeepsTwelveAndRemovalKeepsChoice) {
    for (int i = 1; i <= 13; ++i) ASSERT_TRUE(c.updateTenantSelection("c" + std::to_string(i)));
    const auto recent = c.recentTenants();
    ASSERT_EQ(recent.size(), 12u);
    EXPECT_EQ(recent.front(), "c13");
    EXPECT_EQ(recent.back(), "c2");

    ASSERT_TRUE(c.removeRecentTenant("C13"));
    EXPECT_EQ(c.recentTenants().front(), "c12");
    EXPECT_EQ(c.currentTenantSlug(), "c13") << "removing the chosen community keeps it chosen";
    ASSERT_TRUE(c.removeRecentTenant("not-there"));
    EXPECT_EQ(c.recentTenants().size(), 11u);
}

TEST_F(Selection, FailedWriteKeepsTheChoiceInMemory) {
    fs::remove_all(home / "morvia");
    test::writeText(home / "morvia", "a file where the folder was");
    auto got = c.updateTenantSelection("club");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("could not write ")) << got.error().message();
    EXPECT_TRUE(c.isTenantConfigured());
    EXPECT_EQ(c.currentTenantSlug(), "club");
}

TEST_F(Selection, RememberLoginFollowsSessions) {
    {
        std::unique_lock lock(c.settingsMu);
        c.settings.TenantSessions = {{"x", "  "}};
        c.settings.RememberLogin = true;
    }
    ASSERT_TRUE(c.updateTenantSelection("x"));
    std::shared_lock lock(c.settingsMu);
    EXPECT_FALSE(c.settings.RememberLogin);
}

} // namespace
} // namespace morvia
