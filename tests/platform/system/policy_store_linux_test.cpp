// The Linux policies file as the client reads it (MORVIA_POLICY_FILE
// stands in for /etc/morvia/policies.json).
#include <gtest/gtest.h>

#include "platform/system/policy_store.h"
#include "support/test_support.h"

namespace morvia {
namespace {

TEST(PolicyFile, ValuesAreReadAsStoredAndABadFileIsNamed) {
    test::TempDir dir;
    const auto file = dir / "policies.json";
    test::EnvOverride path("MORVIA_POLICY_FILE", file.string());

    auto none = platform::readPolicySources();
    ASSERT_EQ(none.size(), 1u);
    ASSERT_TRUE(none[0]) << none[0].error().message();
    EXPECT_TRUE(none[0]->entries.empty()) << "no file: no policies";

    test::writeText(file, R"({"SiteAddress": "https://www.example.org", "StartAtSignIn": false, "AutoUpdate": 0,
                              "Community": ["not", "text"]})");
    auto read = platform::readPolicySources();
    ASSERT_TRUE(read[0]) << read[0].error().message();
    EXPECT_EQ(read[0]->where, file.string());
    ASSERT_EQ(read[0]->entries.size(), 4u);
    for (const auto& e : read[0]->entries) {
        if (e.name == "SiteAddress") EXPECT_EQ(std::get<std::string>(e.value), "https://www.example.org");
        if (e.name == "StartAtSignIn") EXPECT_EQ(std::get<bool>(e.value), false);
        if (e.name == "AutoUpdate") EXPECT_EQ(std::get<int64_t>(e.value), 0);
        if (e.name == "Community") EXPECT_EQ(std::get<platform::UnreadablePolicyValue>(e.value).type, "array");
    }

    for (const char* bad : {"{\"SiteAddress\": ", "[\"SiteAddress\"]"}) {
        test::writeText(file, bad);
        auto refused = platform::readPolicySources();
        ASSERT_FALSE(refused[0]) << bad;
        EXPECT_TRUE(refused[0].error().message().starts_with(file.string() + ": not ")) << refused[0].error().message();
    }
}

} // namespace
} // namespace morvia
