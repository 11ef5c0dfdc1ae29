// What the client makes of an administrator's policies: each one read from
// its stored form into what it decides, the machine's over the user's, and
// everything that is not a policy value ignored with its reason.
#include <gtest/gtest.h>

#include <array>

#include "state/policies.h"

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

TEST(Policies, TheSiteAddressNamesTheCommunitiesDomain) {
    EXPECT_EQ(baseDomainOfSiteAddress("https://www.example.org"), "example.org");
    EXPECT_EQ(baseDomainOfSiteAddress("https://www.morvia.localhost:8443"), "morvia.localhost:8443");
    EXPECT_EQ(baseDomainOfSiteAddress("https://communities.example.org"), "communities.example.org");
}

} // namespace
} // namespace morvia
