// The proxy sign-in's answers: asked once, kept sealed beside the settings,
// asked again (with the user name filled in) only after a refusal.
#include <gtest/gtest.h>

#include "credentials/proxy_sign_in.h"
#include "platform/files/files.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using platform::ProxyChallenge;
using platform::ProxyServer;
using platform::SignInAnswer;
using platform::SignInDialogText;

struct ProxySignIn : testing::Test {
    test::TempDir dir;
    std::filesystem::path file = dir / kProxySignInFileName;
    std::vector<SignInDialogText> asked;
    std::vector<std::optional<SignInAnswer>> answers;

    platform::ProxyCredentialSource source() {
        return proxySignInSource(file, [this](const SignInDialogText& text) -> std::optional<SignInAnswer> {
            asked.push_back(text);
            if (answers.empty()) return std::nullopt;
            auto next = answers.front();
            answers.erase(answers.begin());
            return next;
        });
    }
    static ProxyChallenge challenge(bool refused, std::string proxy = "proxy.corp") {
        return ProxyChallenge{ProxyServer{std::move(proxy), "3128"}, "Corp\nproxy", refused};
    }
};

TEST_F(ProxySignIn, AskedOnceThenKeptSealedAcrossStarts) {
    answers = {SignInAnswer{"ada", "pa55:word"}};
    auto given = source()(challenge(false));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->user, "ada");
    EXPECT_EQ(given->password, "pa55:word");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].user, "");
    // The proxy's realm is shown on one line.
    EXPECT_NE(asked[0].message.find("proxy.corp:3128"), std::string::npos) << asked[0].message;
    EXPECT_NE(asked[0].message.find("\"Corp proxy\""), std::string::npos) << asked[0].message;

    auto bytes = platform::readFile(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find("pa55:word"), std::string::npos) << "kept in the clear";
    EXPECT_EQ(bytes->find("ada"), std::string::npos) << "kept in the clear";

    // A later start (a new source) uses what was kept, for that proxy only.
    auto again = source()(challenge(false));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->password, "pa55:word");
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_FALSE(source()(challenge(false, "other.corp")));
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ProxySignIn, ARefusalAsksAgainWithTheUserNameAndReplacesTheKeptOne) {
    answers = {SignInAnswer{"ada", "old"}, SignInAnswer{"ada", "new"}};
    ASSERT_TRUE(source()(challenge(false)));
    auto replaced = source()(challenge(true));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->password, "new");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].user, "ada");
    EXPECT_NE(asked[1].message.find("not accepted"), std::string::npos) << asked[1].message;
    EXPECT_EQ(source()(challenge(false))->password, "new");
}

TEST_F(ProxySignIn, DeclinedOrUnreadableLosesNothingAndNeverCrashes) {
    // Declined: nothing given, nothing kept.
    EXPECT_FALSE(source()(challenge(false)));
    EXPECT_FALSE(std::filesystem::exists(file));
    // A damaged file is asked over and replaced.
    ASSERT_TRUE(platform::writeFileAtomic(file, "not a sealed blob"));
    answers = {SignInAnswer{"ada", "pw"}};
    auto given = source()(challenge(false));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->password, "pw");
    EXPECT_EQ(source()(challenge(false))->password, "pw");
    EXPECT_EQ(asked.size(), 2u);
}

} // namespace
} // namespace morvia
