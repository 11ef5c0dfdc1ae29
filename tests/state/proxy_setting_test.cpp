// Which proxy setting is in force: the policy over the command line over the
// settings file, blank values meaning the system's settings.
#include <gtest/gtest.h>

#include <array>

#include "state/proxy_setting.h"

namespace morvia {
namespace {

using S = ProxySettingSource;
using Opt = std::optional<std::string>;

TEST(ProxySetting, ThePolicyThenTheCommandLineThenTheSettingsThenTheSystem) {
    struct Case {
        Opt policy, commandLine, settings;
        ProxySetting want;
    };
    const auto cases = std::to_array<Case>({
        {"http://p:1", "http://c:2", "http://s:3", {"http://p:1", S::policy, true}},
        {"http://p:1", {}, "http://s:3", {"http://p:1", S::policy, false}},
        {{}, "http://c:2", "http://s:3", {"http://c:2", S::commandLine, false}},
        {{}, {}, " http://s:3 ", {"http://s:3", S::settings, false}},
        {{}, {}, {}, {"", S::system, false}},
        // A blank policy still decides: the system's settings, the command line ignored.
        {"  ", "http://c:2", "http://s:3", {"", S::system, true}},
        // "--proxy=" asks for the system's settings over the file's.
        {{}, "", "http://s:3", {"", S::system, false}},
        {{}, {}, "", {"", S::system, false}},
        {"direct", {}, {}, {"direct", S::policy, false}},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.policy.value_or("-") << " | " << c.commandLine.value_or("-") << " | "
                                        << c.settings.value_or("-"));
        EXPECT_EQ(chooseProxySetting(c.policy, c.commandLine, c.settings), c.want);
    }
}

TEST(ProxySetting, TheArgumentInBothFormsTheFirstOneWins) {
    struct Case {
        std::vector<std::string> arguments;
        Opt want;
    };
    const auto cases = std::to_array<Case>({
        {{"--proxy=http://a:1"}, "http://a:1"},
        {{"--hidden", "--proxy", "http://b:2"}, "http://b:2"},
        {{" --proxy=http://a:1 ", "--proxy=http://c:3"}, "http://a:1"},
        {{"--proxy"}, {}}, // no value follows
        {{"--proxyx=1", "--hidden"}, {}},
        {{"--proxy="}, ""},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        EXPECT_EQ(proxyArgument(c.arguments), c.want);
    }
}

} // namespace
} // namespace morvia
