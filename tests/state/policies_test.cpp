// What the client makes of an administrator's policies: each one read from
// its stored form into what it decides, the machine's over the user's, and
// everything that is not a policy value ignored with its reason.
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

#include "platform/files/paths.h"
#include "state/policies.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using platform::PolicyEntry;
using platform::PolicySource;
using platform::UnreadablePolicyValue;

constexpr char kMachine[] = "HKLM\\SOFTWARE\\Policies\\Morvia\\Community";
constexpr char kUser[] = "HKCU\\SOFTWARE\\Policies\\Morvia\\Community";

PolicyReading readOne(PolicyEntry entry) {
    return interpretPolicies({PolicySource{kMachine, {std::move(entry)}}});
}

// Each policy alone: what it sets and nothing else, or why it is ignored.
TEST(Policies, EachValueDecidesOneThingOrIsIgnoredWithItsReason) {
    struct Case {
        PolicyEntry entry;
        Policies want;      // all else unset
        const char* shown;  // the applied line, or the ignored one
    };
    const auto cases = std::to_array<Case>({
        {{"SiteAddress", std::string(" https://WWW.Example.org/ ")}, {.siteAddress = "https://www.example.org"},
         "SiteAddress = https://www.example.org"},
        {{"SiteAddress", std::string("https://www.example.org:8443")}, {.siteAddress = "https://www.example.org:8443"},
         "SiteAddress = https://www.example.org:8443"},
        {{"SiteAddress", std::string("http://www.example.org")}, {}, "SiteAddress in * not an https:// address"},
        {{"SiteAddress", std::string("https://www.example.org/path")}, {},
         "SiteAddress in * an address without a path is expected"},
        {{"SiteAddress", std::string("https://user@www.example.org")}, {}, "SiteAddress in * not an https:// address"},
        {{"SiteAddress", int64_t{1}}, {}, "SiteAddress in * text is expected, not a number"},
        {{"Community", std::string("club")}, {.community = "club"}, "Community = club"},
        {{"Community", std::string("")}, {.community = ""}, "Community = the main community"},
        {{"Community", std::string("Club Two")}, {}, "Community in * not a community's name"},
        {{"StartAtSignIn", int64_t{0}}, {.startAtSignIn = false}, "StartAtSignIn = off"},
        {{"StartAtSignIn", true}, {.startAtSignIn = true}, "StartAtSignIn = on"},
        {{"StartAtSignIn", int64_t{2}}, {}, "StartAtSignIn in * 0 or 1 is expected, not a number"},
        {{"StartAtSignIn", std::string("1")}, {}, "StartAtSignIn in * 0 or 1 is expected, not text"},
        {{"AutoUpdate", int64_t{0}}, {.autoUpdate = false}, "AutoUpdate = off"},
        {{"AutoUpdate", UnreadablePolicyValue{"registry type 3"}}, {},
         "AutoUpdate in * 0 or 1 is expected, not registry type 3"},
        {{"UpdateFeed", std::string("https://updates.example.org/morvia/feed.json")},
         {.updateFeed = "https://updates.example.org/morvia/feed.json"},
         "UpdateFeed = https://updates.example.org/morvia/feed.json"},
        {{"UpdateFeed", std::string("https://updates.example.org/feed.json?x=1")}, {},
         "UpdateFeed in * an address without a query is expected"},
        {{"Proxy", std::string("proxy.corp.example:3128")}, {.proxy = "http://proxy.corp.example:3128"},
         "Proxy = http://proxy.corp.example:3128"},
        {{"Proxy", std::string("direct")}, {.proxy = "direct"}, "Proxy = direct"},
        {{"Proxy", std::string("socks5://proxy:1080")}, {},
         R"(Proxy in * proxy "socks5://proxy:1080": only http:// proxies are supported)"},
        {{"Theme", std::string("dark")}, {}, "Theme in * not a policy of this client"},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name);
        const PolicyReading reading = readOne(c.entry);
        EXPECT_EQ(reading.policies, c.want);
        const std::string shown = c.shown;
        if (const size_t star = shown.find("* "); star != std::string::npos) {
            ASSERT_EQ(reading.ignored.size(), 1u);
            EXPECT_TRUE(reading.applied.empty());
            EXPECT_EQ(reading.ignored[0], shown.substr(0, star) + kMachine + ": " + shown.substr(star + 2));
        } else {
            ASSERT_EQ(reading.applied.size(), 1u);
            EXPECT_TRUE(reading.ignored.empty());
            EXPECT_EQ(reading.applied[0], shown + " (" + kMachine + ")");
        }
    }
}

// The machine's value wins over the user's, whichever comes where; a bad
// machine value leaves the user's in force; a source that could not be
// read is named and the others still apply.
TEST(Policies, TheMachineWinsAndAnUnreadableSourceIsNamed) {
    const PolicyReading reading = interpretPolicies({
        PolicySource{kMachine, {{"Proxy", std::string("http://machine:8080")}, {"Community", std::string("Not One")}}},
        fail("could not read HKCU\\SOFTWARE\\Policies\\Morvia\\Community: Access is denied."),
        PolicySource{kUser, {{"Proxy", std::string("http://user:8080")}, {"Community", std::string("club")}}},
    });
    EXPECT_EQ(reading.policies, (Policies{.community = "club", .proxy = "http://machine:8080"}));
    EXPECT_EQ(reading.applied, (std::vector<std::string>{
                                   std::string("Proxy = http://machine:8080 (") + kMachine + ")",
                                   std::string("Community = club (") + kUser + ")"}));
    EXPECT_EQ(reading.ignored,
              (std::vector<std::string>{std::string("Community in ") + kMachine + ": not a community's name",
                                        "could not read HKCU\\SOFTWARE\\Policies\\Morvia\\Community: Access is denied.",
                                        std::string("Proxy in ") + kUser + ": " + kMachine + " decides"}));
}

// The Community policy is read under the base domain of the site the
// policies decide (the one that wins, wherever it stands), not under the
// environment's; without a SiteAddress the environment's decides.
TEST(Policies, ACommunityIsReadUnderTheSiteThePoliciesDecide) {
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", "elsewhere.test"};
    struct Case {
        std::vector<PolicySource> sources;
        std::optional<std::string> community;
    };
    const std::string bad = "http://www.bad.example";
    const std::string org = "https://www.example.org";
    const auto cases = std::to_array<Case>({
        // "elsewhere" is the environment's main community, not the site's.
        {{{kMachine, {{"Community", std::string("elsewhere")}, {"SiteAddress", org}}}}, "elsewhere"},
        {{{kMachine, {{"Community", std::string("elsewhere")}}}}, std::nullopt},
        {{{kMachine, {{"Community", std::string("example")}}}}, "example"},
        // The machine's bad address leaves the user's deciding the domain.
        {{{kMachine, {{"SiteAddress", bad}, {"Community", std::string("example")}}}, {kUser, {{"SiteAddress", org}}}},
         std::nullopt},
        {{{kMachine, {{"SiteAddress", bad}, {"Community", std::string("elsewhere")}}},
          {kUser, {{"SiteAddress", org}}}},
         "elsewhere"},
    });
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<Result<PolicySource>> sources(cases[i].sources.begin(), cases[i].sources.end());
        EXPECT_EQ(interpretPolicies(sources).policies.community, cases[i].community) << "case " << i;
    }
    EXPECT_EQ(platform::getEnv("MORVIA_TENANT_BASE_DOMAIN"), "elsewhere.test");
}

TEST(Policies, TheSiteAddressNamesTheCommunitiesDomain) {
    EXPECT_EQ(baseDomainOfSiteAddress("https://www.example.org"), "example.org");
    EXPECT_EQ(baseDomainOfSiteAddress("https://www.morvia.localhost:8443"), "morvia.localhost:8443");
    EXPECT_EQ(baseDomainOfSiteAddress("https://communities.example.org"), "communities.example.org");
}

// The Group Policy template writes what the client reads: every setting
// under the client's key, each value name one the client knows, all six
// policies there, and every text and presentation it names in the ADML.
TEST(Policies, TheGroupPolicyTemplateWritesWhatTheClientReads) {
    const auto folder = test::sourceDir() / "packaging" / "windows";
    const std::string admx = test::readText(folder / "morvia-community.admx");
    const std::string adml = test::readText(folder / "en-US" / "morvia-community.adml");
    ASSERT_FALSE(admx.empty());
    ASSERT_FALSE(adml.empty());
    const auto all = [](const std::string& text, const char* pattern) {
        std::set<std::string> found;
        const std::regex re(pattern);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
            found.insert((*it)[1].str());
        }
        return found;
    };
    const std::set<std::string> names = all(admx, R"re(valueName="([^"]*)")re");
    EXPECT_EQ(names, (std::set<std::string>{"AutoUpdate", "Community", "Proxy", "SiteAddress", "StartAtSignIn",
                                            "UpdateFeed"}));
    for (const auto& name : names) {
        // A number for every one: a known name is judged by its value, an
        // unknown one by its name.
        const PolicyReading reading = readOne({name, int64_t{1}});
        for (const auto& line : reading.ignored) {
            EXPECT_EQ(line.find("not a policy of this client"), std::string::npos) << line;
        }
    }
    const std::string clientKey = std::string(kMachine).substr(5); // without "HKLM\"
    for (const auto& key : all(admx, R"re(key="([^"]*)")re")) EXPECT_EQ(key, clientKey);
    const std::set<std::string> strings = all(adml, R"re(<string id="([^"]*)")re");
    for (const auto& id : all(admx, R"re(\$\(string\.([^)]*)\))re")) EXPECT_TRUE(strings.contains(id)) << id;
    const std::set<std::string> presentations = all(adml, R"re(<presentation id="([^"]*)")re");
    for (const auto& id : all(admx, R"re(\$\(presentation\.([^)]*)\))re")) {
        EXPECT_TRUE(presentations.contains(id)) << id;
    }
}

} // namespace
} // namespace morvia
