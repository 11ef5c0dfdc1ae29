#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "credentials/credential_store.h"
#include "platform/files/paths.h"
#include "platform/system/data_protection.h"
#include "state/controller.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

TEST(CredentialPaths, Table) {
    // Blanks around the path are dropped. A bare file name yields no directory, and the store path
    // for it is then empty too, rather than one relative to the working directory.
    EXPECT_EQ(credentialStoreDirectoryForSettingsPath(" /a/morvia/chat.settings "), "/a/morvia");
    EXPECT_EQ(credentialStoreDirectoryForSettingsPath("chat.settings"), "");
    EXPECT_EQ(credentialStoreDirectoryForSettingsPath("  "), "");
    // The wanted path is built with fs::path so that it has the platform's own separator.
    EXPECT_EQ(credentialStorePathForTenantKey("/a/morvia/chat.settings", " club "),
              platform::pathToUtf8(fs::path("/a/morvia") / "credentials.club.bin"));
    EXPECT_EQ(credentialStorePathForTenantKey("/a/morvia/chat.settings", ""),
              platform::pathToUtf8(fs::path("/a/morvia") / "credentials.__default__.bin"));
    EXPECT_EQ(credentialStorePathForTenantKey("chat.settings", "club"), "");

    // The key is what remains after removing the prefix "credentials." and one suffix ".bin", so
    // "credentials.a.bin.bin" gives "a.bin". An empty or blank key counts as none.
    const auto keys = std::to_array<std::pair<const char*, std::optional<std::string>>>({
        {"/x/credentials.club.bin", "club"},
        {"credentials.__default__.bin", "__default__"},
        {"/x/credentials..bin", std::nullopt},
        {"/x/credentials.bin", "bin"}, // prefix and suffix overlap: the suffix is not removed
        {"/x/credentials. .bin", std::nullopt},
        {"/x/credentials.a.bin.bin", "a.bin"},
        {"/x/other.club.bin", std::nullopt},
        {"/x/credentials.club.txt", std::nullopt},
    });
    for (const auto& [path, want] : keys) EXPECT_EQ(credentialTenantKeyFromPath(path), want) << path;
}

struct Store : testing::Test, test::SettingsHome {
    void SetUp() override { ASSERT_TRUE(c.loadSettings()); }
    // Places a file directly, without the store's save, so that tests can choose contents and
    // times that a save would not produce. Empty text is written without protection to get a file
    // of zero bytes. The time is set last because writing the file would change it.
    void write(const std::string& key, std::string_view plain, fs::file_time_type when) {
        const fs::path path = settingsDir() / ("credentials." + key + ".bin");
        test::writeText(path, plain.empty() ? std::string() : platform::protectBytes(plain).value());
        fs::last_write_time(path, when);
    }
};

TEST_F(Store, SaveLoadAndClear) {
    ASSERT_TRUE(c.updateTenantSelection("club"));
    ASSERT_TRUE(saveStoredLoginCredentials(c, "  ann@example.com ", " pass word "));
    const fs::path file = settingsDir() / "credentials.club.bin";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(test::readText(file).find("pass word"), std::string::npos);
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    auto loaded = loadStoredLoginCredentials(c);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Identifier, "ann@example.com");
    EXPECT_EQ(loaded->Password, " pass word ");

    // A new password for the same identifier replaces the stored one, or
    // every later automatic sign-in would fail with the old one.
    ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "new password"));
    EXPECT_EQ(loadStoredLoginCredentials(c).value().Password, "new password");

    // Another community has none.
    ASSERT_TRUE(c.updateTenantSelection(""));
    EXPECT_EQ(loadStoredLoginCredentials(c).value().Identifier, "");
    ASSERT_TRUE(c.updateTenantSelection("club"));

    // A blank identifier or an empty password deletes the file.
    ASSERT_TRUE(saveStoredLoginCredentials(c, "   ", "x"));
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(saveStoredLoginCredentials(c, "a", "b"));
    ASSERT_TRUE(saveStoredLoginCredentials(c, "a", ""));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(clearStoredLoginCredentials(c)) << "clearing a missing file is fine";

    // A damaged file is an error on load; an empty one holds nothing.
    test::writeText(file, "garbage that is no protection blob");
    EXPECT_FALSE(loadStoredLoginCredentials(c));
    test::writeText(file, "");
    EXPECT_EQ(loadStoredLoginCredentials(c).value().Password, "");
}

// A save that was cut short can leave a temporary file beside its target. Load and save each clear
// those of their own community only.
TEST_F(Store, LoadAndSaveRemoveWhatACrashedSaveLeft) {
    ASSERT_TRUE(c.updateTenantSelection("club"));
    const fs::path file = settingsDir() / "credentials.club.bin";
    const fs::path other = settingsDir() / "credentials.other.bin";
    test::writeText(other, "kept");
    const fs::path otherLeftover = test::writeLeftoverTemporary(other);

    const fs::path beforeLoad = test::writeLeftoverTemporary(file);
    // Loading cleans up as well, so a leftover does not have to wait for the next save.
    ASSERT_TRUE(loadStoredLoginCredentials(c));
    EXPECT_FALSE(fs::exists(beforeLoad));

    // The load has removed the first leftover, so the save needs one of its own.
    const fs::path beforeSave = test::writeLeftoverTemporary(file);
    ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "pw"));
    EXPECT_FALSE(fs::exists(beforeSave));

    EXPECT_TRUE(fs::exists(otherLeftover)) << "another community's file is not this load's business";
    EXPECT_EQ(test::readText(other), "kept");
}

// A sign-in belongs to the site it was captured on: with the site address
// changed it is not used (logged, with the change of site once), the file
// stays as it was, and it is used again once the site is back. A sign-in
// made on the new site replaces it.
TEST_F(Store, ASignInIsUsedOnlyOnTheSiteItWasSavedFor) {
    ASSERT_TRUE(c.updateTenantSelection("club"));
    ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "pw"));
    const fs::path file = settingsDir() / "credentials.club.bin";
    const std::string sealed = test::readText(file);
    {
        test::EnvOverride site{"MORVIA_TENANT_BASE_DOMAIN", "elsewhere.test"};
        auto loaded = loadStoredLoginCredentials(c);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->Identifier, "");
        EXPECT_EQ(loaded->Password, "");
        EXPECT_EQ(inferTenantFromStoredLoginCredentials(c), std::nullopt) << "another site's sign-in chooses nothing";
        EXPECT_EQ(test::readText(file), sealed);
        const std::string log = fx.logText();
        EXPECT_NE(log.find("] desktop sign-in for club not used: it was saved for https://club.morvia.chat, "
                           "not https://club.elsewhere.test\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(test::countOccurrences(log, "] desktop site address changed: "), 1u) << log;
    }
    EXPECT_EQ(loadStoredLoginCredentials(c).value().Identifier, "ann@example.com");
    EXPECT_EQ(inferTenantFromStoredLoginCredentials(c), "club");
    {
        test::EnvOverride site{"MORVIA_TENANT_BASE_DOMAIN", "elsewhere.test"};
        ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "pw"));
        EXPECT_NE(test::readText(file), sealed) << "the same pair, saved again for this site";
        EXPECT_EQ(loadStoredLoginCredentials(c).value().Password, "pw");
    }
    EXPECT_EQ(loadStoredLoginCredentials(c).value().Identifier, "");
}

// A file of an earlier version (no site) is tied once to the site in use
// when its community loads it; from then on it opens for no other site.
TEST_F(Store, AnEarlierVersionsSignInIsTiedToTheSiteInUse) {
    write("club", "{\"identifier\":\"ann@example.com\",\"password\":\"pw\"}", fs::file_time_type::clock::now());
    const fs::path file = settingsDir() / "credentials.club.bin";
    const std::string before = test::readText(file);
    ASSERT_TRUE(c.updateTenantSelection("club"));
    EXPECT_EQ(inferTenantFromStoredLoginCredentials(c), "club");
    EXPECT_EQ(test::readText(file), before) << "looking for a community changes no file";
    EXPECT_EQ(loadStoredLoginCredentials(c).value().Password, "pw");
    EXPECT_NE(fx.logText().find("] desktop sign-in for club tied to https://club.morvia.chat\n"), std::string::npos)
        << fx.logText();
    EXPECT_NE(test::readText(file), before);
    EXPECT_FALSE(platform::unprotectBytes(test::readText(file))) << "no longer an earlier version's blob";
    EXPECT_EQ(loadStoredLoginCredentials(c).value().Password, "pw");

    test::EnvOverride site{"MORVIA_TENANT_BASE_DOMAIN", "elsewhere.test"};
    EXPECT_EQ(loadStoredLoginCredentials(c).value().Password, "");
}

// Members of the wrong type are a clear error, never an exception.
TEST_F(Store, AFileOfTheWrongShapeIsAnError) {
    ASSERT_TRUE(c.updateTenantSelection("club"));
    for (const char* plain : {R"({"identifier": 7, "password": "pw"})", R"({"identifier": "a", "password": ["pw"]})",
                              R"(["a", "pw"])", R"("text")"}) {
        write("club", plain, fs::file_time_type::clock::now());
        auto loaded = loadStoredLoginCredentials(c);
        EXPECT_FALSE(loaded) << plain;
    }
}

TEST_F(Store, InferenceRules) {
    // Starting an hour back keeps all the times below, up to 40 minutes later, in the past.
    const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The id is pasted into the JSON without escaping, so it must not hold quotes or backslashes.
    const auto cred = [](const char* id) {
        return std::string("{\"identifier\":\"") + id + "\",\"password\":\"pw\"}";
    };
    // With no files there is no answer at all, which differs from the empty string at the end of
    // this test: that one names the default community.
    EXPECT_EQ(inferTenantFromStoredLoginCredentials(c), std::nullopt);

    write("old-club", cred("a"), t0);
    write("beta", cred("b"), t0 + std::chrono::minutes(5));
    write("alpha", cred("c"), t0 + std::chrono::minutes(5)); // same time: sorts before beta
    write("newest-but-blank", "   ", t0 + std::chrono::minutes(30));
    write("newest-but-empty", "", t0 + std::chrono::minutes(30));
    write("", cred("d"), t0 + std::chrono::minutes(30)); // credentials..bin: no key
    write("no-password", "{\"identifier\":\"x\",\"password\":\"\"}", t0 + std::chrono::minutes(30));
    // The four files at 30 minutes are newer but unusable: blank, empty, without a key or without
    // a password. Next come alpha and beta, tied at 5 minutes, and the name decides. old-club is
    // the oldest.
    EXPECT_EQ(inferTenantFromStoredLoginCredentials(c), "alpha");

    test::writeText(settingsDir() / "credentials.broken.bin", "not protected");
    // Being the newest, the damaged file is met first. It is logged and passed over, and the
    // search goes on to the next file.
    fs::last_write_time(settingsDir() / "credentials.broken.bin", t0 + std::chrono::minutes(40));
    write("UPPER_Case", cred("e"), t0 + std::chrono::minutes(10));
    // At 10 minutes this file beats alpha at 5. The key from its name is normalized into a slug,
    // in lower case and with a hyphen for the underscore.
    EXPECT_EQ(inferTenantFromStoredLoginCredentials(c), "upper-case");
    const std::string log = fx.logText();
    EXPECT_NE(log.find("] desktop credential inspection failed for " +
                       platform::pathToUtf8(settingsDir() / "credentials.broken.bin") + ": "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("newest-but-empty"), std::string::npos) << "an empty file is skipped silently";

    write("__default__", cred("f"), t0 + std::chrono::minutes(20));
    // At 20 minutes the default community's file is the newest usable one, and its key __default__
    // turns into the empty slug.
    EXPECT_EQ(inferTenantFromStoredLoginCredentials(c), "");
}

TEST_F(Store, SettingsLoadRestoresTheCommunityFromCredentials) {
    write("club", "{\"identifier\":\"a\",\"password\":\"pw\"}", fs::file_time_type::clock::now());
    // Makes sure no settings file names a community, so that the load has to turn to the callback.
    // fs::remove accepts a file that is already missing.
    fs::remove(settingsDir() / "chat.settings");
    // As the composition root loads them.
    ASSERT_TRUE(c.loadSettings([this] { return inferTenantFromStoredLoginCredentials(c); }));
    // The restored community counts as configured, but it is not entered among the recent ones.
    EXPECT_TRUE(c.isTenantConfigured());
    EXPECT_EQ(c.currentTenantSlug(), "club");
    EXPECT_TRUE(c.recentTenants().empty());
    EXPECT_NE(fx.logText().find("] desktop tenant restored from saved login credentials: club\n"), std::string::npos);
}

} // namespace
} // namespace morvia
