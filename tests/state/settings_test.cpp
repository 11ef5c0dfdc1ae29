#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "communities/tenant.h"
#include "credentials/session_cookie.h"
#include "platform/files/paths.h"
#include "platform/system/data_protection.h"
#include "state/controller.h"
#include "state/settings.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

// Points the roaming configuration directory at a temporary folder, on
// either platform.
struct SettingsEnv {
    test::ControllerFixture fx;
    test::TempDir home;
    test::EnvOverride xdg{"XDG_CONFIG_HOME", platform::pathToUtf8(home.path())};
    test::EnvOverride appData{"AppData", platform::pathToUtf8(home.path())};
    test::EnvOverride baseDomain{"MORVIA_TENANT_BASE_DOMAIN", "example.test"};

    fs::path file() const { return home / "morvia" / "chat.settings"; }
    appSettings settings() {
        std::shared_lock lock(fx.controller().settingsMu);
        return fx.controller().settings;
    }
};

TEST(Settings, EmptyRecordIsThreeLines) {
    EXPECT_EQ(encodeSettings(appSettings{}), "{\n  \"remember_login\": false\n}");
}

// The window's place: written once kept, read back whole; a value of
// another shape is dropped without costing the rest of the file.
TEST(Settings, WindowPlacementRoundTripsAndBadShapesAreDropped) {
    appSettings s;
    s.TenantSlug = "alpha";
    s.Window = savedWindowPlacement{-1200, 40, 1344, 832, true};
    const std::string text = encodeSettings(s);
    EXPECT_NE(text.find("\"window\": {\n    \"x\": -1200,\n    \"y\": 40,\n    \"width\": 1344,\n    \"height\": 832,\n"
                        "    \"maximized\": true\n  }"),
              std::string::npos)
        << text;
    auto back = decodeSettings(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Window, s.Window);
    for (const char* bad : {R"("window": "left")", R"("window": {"x": 1, "y": 2, "width": 3})",
                            R"("window": {"x": 1.5, "y": 2, "width": 3, "height": 4})",
                            R"("window": {"x": 1, "y": 2, "width": 3, "height": 99999999999})"}) {
        auto loaded = decodeSettings(std::string(R"({"tenant_slug": "alpha", )") + bad + "}");
        ASSERT_TRUE(loaded) << bad;
        EXPECT_EQ(loaded->TenantSlug, "alpha") << bad;
        EXPECT_FALSE(loaded->Window) << bad;
    }
    // A "maximized" that is missing or not a boolean (a hand edit) is not
    // maximised; the bounds still count.
    for (const char* odd : {R"("window": {"x": 1, "y": 2, "width": 3, "height": 4})",
                            R"("window": {"x": 1, "y": 2, "width": 3, "height": 4, "maximized": "yes"})",
                            R"("window": {"x": 1, "y": 2, "width": 3, "height": 4, "maximized": 1})"}) {
        auto loaded = decodeSettings(std::string("{") + odd + "}");
        ASSERT_TRUE(loaded) << odd;
        EXPECT_EQ(loaded->Window, (savedWindowPlacement{1, 2, 3, 4, false})) << odd;
    }
}

// The zoom is written only once set; a value that is not a number, or is
// outside what the client offers, is dropped without costing the file.
TEST(Settings, ZoomIsKeptWithinItsRange) {
    appSettings s;
    EXPECT_EQ(encodeSettings(s).find("zoom"), std::string::npos);
    // Both ends of the range (the smallest zoom step, the largest zoom a
    // gesture reaches) survive a restart like any other value.
    for (const double zoom : {1.25, kMinZoom, kMaxZoom}) {
        s.Zoom = zoom;
        auto back = decodeSettings(encodeSettings(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Zoom, zoom);
    }
    for (const char* bad : {R"("zoom": "1.5")", R"("zoom": 0.1)", R"("zoom": 6)", R"("zoom": null)", R"("zoom": [2])"}) {
        auto loaded = decodeSettings(std::string(R"({"tenant_slug": "alpha", )") + bad + "}");
        ASSERT_TRUE(loaded) << bad;
        EXPECT_EQ(loaded->TenantSlug, "alpha") << bad;
        EXPECT_FALSE(loaded->Zoom) << bad;
    }
}

// The proxy a user wrote by hand survives every save as written, even one
// the client cannot use (it says so in the log and uses the system's).
TEST(Settings, AHandWrittenProxyIsKeptAsWritten) {
    appSettings s;
    EXPECT_EQ(encodeSettings(s).find("proxy"), std::string::npos);
    for (const char* written : {"http://proxy.corp:3128", "direct", "socks5://not-usable:1080"}) {
        s.Proxy = written;
        auto back = decodeSettings(encodeSettings(s));
        ASSERT_TRUE(back) << written;
        EXPECT_EQ(back->Proxy, written);
    }
    auto wrongType = decodeSettings(R"({"tenant_slug": "alpha", "proxy": 3128})");
    ASSERT_TRUE(wrongType);
    EXPECT_EQ(wrongType->TenantSlug, "alpha");
    EXPECT_FALSE(wrongType->Proxy);
}

// The sign-in start choice is written only once made; older files (without
// it) mean on, and a value of the wrong type is an error like any other.
TEST(Settings, StartAtSignInIsWrittenOnlyOnceChosen) {
    appSettings s;
    for (const std::optional<bool> choice : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
        s.StartAtSignIn = choice;
        const std::string text = encodeSettings(s);
        EXPECT_EQ(text.find("start_at_sign_in") != std::string::npos, choice.has_value()) << text;
        auto back = decodeSettings(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->StartAtSignIn, choice);
    }
    EXPECT_EQ(encodeSettings(s), "{\n  \"remember_login\": false,\n  \"start_at_sign_in\": true\n}");
    auto wrong = decodeSettings(R"({"start_at_sign_in": "no"})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal string into field start_at_sign_in of type bool");
}

// The sessions in memory are never written; what stands for them is the
// sealed map the caller hands over.
TEST(Settings, FullRecordBytes) {
    appSettings s;
    s.RememberLogin = true;
    s.TenantInitialized = true;
    s.TenantSlug = "north-shore";
    s.SavedSession = "legacy-value";
    s.TenantSessions = {{"north-shore", "v<1>&2"}, {"__default__", "abc"}, {"alpha", "caf\xC3\xA9"}};
    s.RecentTenants = {"north-shore", "", "alpha"};
    const SealedSessionMap sealed = {{"north-shore", "0a1b"}, {"__default__", "ff"}};
    EXPECT_EQ(encodeSettings(s, sealed),
              "{\n"
              "  \"remember_login\": true,\n"
              "  \"tenant_initialized\": true,\n"
              "  \"tenant_slug\": \"north-shore\",\n"
              "  \"sealed_sessions\": {\n"
              "    \"__default__\": \"ff\",\n"
              "    \"north-shore\": \"0a1b\"\n"
              "  },\n"
              "  \"recent_tenants\": [\n"
              "    \"north-shore\",\n"
              "    \"\",\n"
              "    \"alpha\"\n"
              "  ]\n"
              "}");
}

TEST(Settings, LoadNormalisesAndMigrates) {
    struct Case {
        const char* name;
        std::optional<std::string> file; // nullopt: no file at all
        appSettings want;
    };
    const auto cases = std::to_array<Case>({
        {"no file", std::nullopt, {}},
        {"blank file", std::string(" \n\n\t "), {}},
        {"empty object chooses the main community", std::string("{}"),
         {.TenantInitialized = true, .RecentTenants = {""}}},
        {"saved_session moves under the community key",
         std::string(R"({"saved_session":" s1 ","tenant_slug":"Foo","tenant_initialized":true})"),
         {.RememberLogin = true, .TenantInitialized = true, .TenantSlug = "foo",
          .TenantSessions = {{"foo", "s1"}}, .RecentTenants = {"foo"}}},
        {"remember_login is derived",
         std::string(R"({"remember_login":true,"tenant_sessions":{"foo":"  "}})"),
         {.TenantInitialized = true, .RecentTenants = {""}}},
        {"slug, keys and recent list are normalised",
         std::string(R"({"tenant_initialized":true,"tenant_slug":" North_Shore ",)"
                     R"("tenant_sessions":{"Foo":" v ","__default__":"d","www":"w"},)"
                     R"("recent_tenants":["Other","other","FOO.example.test","north-shore"],"unknown":[1,2]})"),
         {.RememberLogin = true, .TenantInitialized = true, .TenantSlug = "north-shore",
          .TenantSessions = {{"__default__", "w"}, {"foo", "v"}},
          .RecentTenants = {"north-shore", "other", "foo"}}},
        {"nulls count as absent", std::string(R"({"tenant_slug":null,"recent_tenants":null})"),
         {.TenantInitialized = true, .RecentTenants = {""}}},
    });
    for (const auto& c : cases) {
        SettingsEnv env;
        if (c.file) test::writeText(env.file(), *c.file);
        auto st = env.fx.controller().loadSettings();
        ASSERT_TRUE(st) << c.name << ": " << st.error().message();
        EXPECT_EQ(env.settings(), c.want) << c.name;
        EXPECT_EQ(env.fx.controller().settingsPath, env.file()) << c.name;
        EXPECT_EQ(fs::exists(env.file()), c.file.has_value()) << c.name;
        if (c.file && c.want.TenantSessions.empty()) {
            EXPECT_EQ(test::readText(env.file()), *c.file) << c.name << ": without sessions in the clear, loading never writes";
        }
        for (const auto& [key, value] : c.want.TenantSessions) {
            EXPECT_EQ(test::readText(env.file()).find("\"" + value + "\""), std::string::npos)
                << c.name << ": the clear file is rewritten at once";
        }
    }
}

TEST(Settings, UnparsableFileLeavesEmptySettingsAndIsReplacedOnSave) {
    const auto bad = std::to_array<std::string>({"{not json", R"({"tenant_slug": 5})", "[1]",
                                                 R"({"recent_tenants": "foo"})"});
    for (const auto& content : bad) {
        SettingsEnv env;
        test::writeText(env.file(), content);
        auto st = env.fx.controller().loadSettings();
        ASSERT_FALSE(st) << content;
        EXPECT_TRUE(st.error().message().starts_with("could not parse " + platform::pathToUtf8(env.file()) + ": "))
            << st.error().message();
        EXPECT_EQ(env.settings(), appSettings{});
        std::unique_lock lock(env.fx.controller().settingsMu);
        ASSERT_TRUE(env.fx.controller().saveSettingsLocked());
        EXPECT_EQ(test::readText(env.file()), "{\n  \"remember_login\": false\n}");
    }
}

// The hexadecimal blob the file holds for `key`; empty when none.
std::string sealedIn(const fs::path& file, const std::string& key) {
    SealedSessionMap sealed;
    auto decoded = decodeSettings(test::readText(file), &sealed);
    EXPECT_TRUE(decoded) << decoded.error().message();
    auto it = sealed.find(key);
    return it == sealed.end() ? std::string() : it->second;
}

// An earlier version's file with its sessions in the clear is rewritten
// sealed by the load itself, and the sealed file loads to the same record.
TEST(Settings, ClearSessionsOfAnOlderFileAreSealedOnLoad) {
    SettingsEnv env;
    test::writeText(env.file(), R"({"saved_session":"abc-main","tenant_slug":"club",)"
                                R"("tenant_sessions":{"rival":"def-rival"}})");
    ASSERT_TRUE(env.fx.controller().loadSettings());
    const std::string text = test::readText(env.file());
    for (const char* gone : {"abc-main", "def-rival", "saved_session", "tenant_sessions"}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;
    }
    EXPECT_NE(sealedIn(env.file(), "club"), "");
    EXPECT_NE(sealedIn(env.file(), "rival"), "");
    EXPECT_NE(env.fx.logText().find("] desktop settings rewritten without sessions in the clear\n"), std::string::npos);
    const appSettings first = env.settings();
    EXPECT_EQ(first.TenantSessions, (TenantSessionMap{{"club", "abc-main"}, {"rival", "def-rival"}}));

    SettingsEnv again;
    fs::create_directories(again.file().parent_path());
    fs::copy_file(env.file(), again.file());
    ASSERT_TRUE(again.fx.controller().loadSettings());
    EXPECT_EQ(again.settings(), first);
    EXPECT_EQ(test::readText(again.file()), text) << "a sealed file is not rewritten by loading";
}

// A session the site set rests only sealed, opens in the next run, and keeps
// its blob while it stays the same.
TEST(Settings, SessionsRestSealedAndComeBack) {
    SettingsEnv env;
    auto& c = env.fx.controller();
    ASSERT_TRUE(c.loadSettings());
    EXPECT_TRUE(setSavedSessionFor(c, "club", "s3cr3t-club-session"));
    EXPECT_TRUE(setSavedSessionFor(c, "", "s3cr3t-main-session"));
    const std::string text = test::readText(env.file());
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    const std::string clubBlob = sealedIn(env.file(), "club");
    ASSERT_NE(clubBlob, "");
    EXPECT_NE(sealedIn(env.file(), "__default__"), "");

    ASSERT_TRUE(c.setZoomLevel(1.5));
    EXPECT_EQ(sealedIn(env.file(), "club"), clubBlob) << "an unchanged session keeps its blob";

    ASSERT_TRUE(c.loadSettings());
    EXPECT_EQ(savedSessionFor(c, "club"), "s3cr3t-club-session");
    EXPECT_EQ(savedSessionFor(c, ""), "s3cr3t-main-session");
}

// A blob moved under another community's key does not open there: that
// community has no session (logged), the others keep theirs, and the blob
// stays in the file untouched until that community gets a session again.
TEST(Settings, ASealedSessionOpensOnlyForItsCommunity) {
    SettingsEnv env;
    auto& c = env.fx.controller();
    ASSERT_TRUE(c.loadSettings());
    ASSERT_TRUE(setSavedSessionFor(c, "club", "club-session"));
    ASSERT_TRUE(setSavedSessionFor(c, "other", "other-session"));
    const std::string clubBlob = sealedIn(env.file(), "club");
    const std::string otherBlob = sealedIn(env.file(), "other");
    test::writeText(env.file(), R"({"tenant_initialized":true,"sealed_sessions":{"rival":")" + clubBlob +
                                    R"(","other":")" + otherBlob + R"(","bad":"zz"}})");

    SettingsEnv next;
    fs::create_directories(next.file().parent_path());
    fs::copy_file(env.file(), next.file());
    auto& d = next.fx.controller();
    ASSERT_TRUE(d.loadSettings());
    EXPECT_EQ(savedSessionFor(d, "rival"), "");
    EXPECT_EQ(savedSessionFor(d, "club"), "");
    EXPECT_EQ(savedSessionFor(d, "other"), "other-session");
    EXPECT_NE(next.fx.logText().find("] desktop session for rival not restored: "), std::string::npos)
        << next.fx.logText();
    EXPECT_NE(next.fx.logText().find("] desktop session for bad not restored: "), std::string::npos);

    ASSERT_TRUE(d.setZoomLevel(2));
    EXPECT_EQ(sealedIn(next.file(), "rival"), clubBlob) << "kept for a run where it may open";
    ASSERT_TRUE(setSavedSessionFor(d, "rival", "rival-session"));
    EXPECT_NE(sealedIn(next.file(), "rival"), clubBlob);
    ASSERT_TRUE(d.loadSettings());
    EXPECT_EQ(savedSessionFor(d, "rival"), "rival-session");
}

// A session belongs to the site it was captured on: after the site address
// changed, the community whose origin moved has no session (one line says
// why, one line names the change), the others keep theirs, the blob stays in
// the file, and it opens again once the site is back.
TEST(Settings, ASessionSavedForAnotherSiteIsKeptButNeverUsed) {
    struct Case {
        const char* variable;
        const char* value;
        const char* moved; // the community whose origin changes
        const char* kept;
        const char* before;
        const char* after;
    };
    const auto cases = std::to_array<Case>({
        {"MORVIA_TENANT_BASE_DOMAIN", "elsewhere.test", "club", "", "https://club.example.test",
         "https://club.elsewhere.test"},
        {"MORVIA_PUBLIC_BASE_URL", "https://www.elsewhere.test:8443", "", "club", "https://www.morvia.chat",
         "https://www.elsewhere.test:8443"},
    });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.variable);
        SettingsEnv env;
        auto& c = env.fx.controller();
        ASSERT_TRUE(c.loadSettings());
        ASSERT_TRUE(setSavedSessionFor(c, k.moved, "moved-session"));
        ASSERT_TRUE(setSavedSessionFor(c, k.kept, "kept-session"));
        const std::string movedKey = tenantSessionKey(k.moved, SiteAddress{});
        const std::string blob = sealedIn(env.file(), movedKey);

        SettingsEnv next;
        fs::create_directories(next.file().parent_path());
        fs::copy_file(env.file(), next.file());
        auto& d = next.fx.controller();
        {
            test::EnvOverride site{k.variable, k.value};
            ASSERT_TRUE(d.loadSettings());
            EXPECT_EQ(savedSessionFor(d, k.moved), "");
            EXPECT_EQ(savedSessionFor(d, k.kept), "kept-session");
            const std::string log = next.fx.logText();
            EXPECT_NE(log.find(fmt::format("] desktop session for {} not restored: it was saved for {}, not {}\n",
                                           movedKey, k.before, k.after)),
                      std::string::npos)
                << log;
            EXPECT_EQ(test::countOccurrences(log, fmt::format("] desktop site address changed: what was saved for {} "
                                                              "is kept but not used with {}\n",
                                                              k.before, k.after)),
                      1u)
                << log;
            EXPECT_EQ(log.find("moved-session"), std::string::npos);
            ASSERT_TRUE(d.setZoomLevel(2));
            EXPECT_EQ(sealedIn(next.file(), movedKey), blob) << "kept for the site it belongs to";
        }
        ASSERT_TRUE(d.loadSettings());
        EXPECT_EQ(savedSessionFor(d, k.moved), "moved-session");
    }
}

// A blob of an earlier version (the bare session, sealed without its site)
// is tied once to the site in use, and from then on opens for no other.
TEST(Settings, AnEarlierVersionsSessionIsTiedToTheSiteInUse) {
    SettingsEnv env;
    fs::create_directories(env.file().parent_path());
    const std::string legacy =
        hexEncode(platform::protectBytes("old-session", legacySessionProtectionContext("club")).value());
    test::writeText(env.file(), R"({"tenant_initialized":true,"sealed_sessions":{"club":")" + legacy + R"("}})");
    auto& c = env.fx.controller();
    ASSERT_TRUE(c.loadSettings());
    EXPECT_EQ(savedSessionFor(c, "club"), "old-session");
    EXPECT_NE(env.fx.logText().find("] desktop session for club tied to https://club.example.test\n"),
              std::string::npos)
        << env.fx.logText();
    const std::string tied = sealedIn(env.file(), "club");
    EXPECT_NE(tied, legacy) << "sealed again, with its site";

    test::EnvOverride site{"MORVIA_TENANT_BASE_DOMAIN", "elsewhere.test"};
    ASSERT_TRUE(c.loadSettings());
    EXPECT_EQ(savedSessionFor(c, "club"), "");
    EXPECT_EQ(sealedIn(env.file(), "club"), tied);
}

TEST(Settings, SaveReplacesTheFileWholeWithPrivateMode) {
    SettingsEnv env;
    ASSERT_TRUE(env.fx.controller().loadSettings());
    test::writeText(env.file(), std::string(4096, 'x')); // a longer old file
    {
        std::unique_lock lock(env.fx.controller().settingsMu);
        env.fx.controller().settings.TenantSlug = "a";
        ASSERT_TRUE(env.fx.controller().saveSettingsLocked());
    }
    EXPECT_EQ(test::readText(env.file()), "{\n  \"remember_login\": false,\n  \"tenant_slug\": \"a\"\n}");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(env.file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file may be left behind";
#ifndef _WIN32
    EXPECT_EQ(fs::status(env.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Settings, LoadRemovesWhatACrashedSaveLeftAndNothingElse) {
    SettingsEnv env;
    test::writeText(env.file(), R"({"tenant_slug":"foo"})");
    const fs::path leftover = test::writeLeftoverTemporary(env.file(), "{\"tenant_slug\":\"ha");
    const fs::path notes = env.file().parent_path() / "notes.txt";
    test::writeText(notes, "mine");
    fs::last_write_time(notes, fs::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(env.fx.controller().loadSettings());
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(test::readText(notes), "mine");
    EXPECT_EQ(env.settings().TenantSlug, "foo");
}

TEST(Settings, SaveWithoutPathFails) {
    appController c;
    std::unique_lock lock(c.settingsMu);
    auto st = c.saveSettingsLocked();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "settings path is not set");
}

TEST(Settings, SaveIntoVanishedFolderReportsPath) {
    SettingsEnv env;
    ASSERT_TRUE(env.fx.controller().loadSettings());
    fs::remove_all(env.file().parent_path());
    std::unique_lock lock(env.fx.controller().settingsMu);
    auto st = env.fx.controller().saveSettingsLocked();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("could not write " + platform::pathToUtf8(env.file()) + ": "))
        << st.error().message();
}

TEST(Settings, MissingConfigDirectoryIsAnError) {
    test::ControllerFixture fx;
    test::EnvOverride xdg("XDG_CONFIG_HOME", std::nullopt);
    test::EnvOverride home("HOME", std::nullopt);
    test::EnvOverride appData("AppData", std::nullopt);
    auto st = fx.controller().loadSettings();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("could not resolve AppData config directory: "));
    EXPECT_TRUE(fx.controller().settingsPath.empty());
}

TEST(Settings, ClearDeletesFileAndLogs) {
    SettingsEnv env;
    test::writeText(env.file(), R"({"tenant_slug":"foo"})");
    ASSERT_TRUE(env.fx.controller().loadSettings());
    env.fx.controller().clearSettings();
    EXPECT_FALSE(fs::exists(env.file()));
    EXPECT_EQ(env.settings(), appSettings{});
    EXPECT_NE(env.fx.logText().find("] desktop settings cleared\n"), std::string::npos);
    // The path stays, so a later save creates the file again.
    std::unique_lock lock(env.fx.controller().settingsMu);
    EXPECT_TRUE(env.fx.controller().saveSettingsLocked());
    EXPECT_TRUE(fs::exists(env.file()));
}

} // namespace
} // namespace morvia
