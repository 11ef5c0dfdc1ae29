/*
 * Protects strings and opens them again, checking that they come back whole and that damaged input
 * or another context is refused. The tests use protectBytes and unprotectBytes alone and assume
 * nothing about the layout of a blob.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/system/data_protection.h"

namespace morvia {
namespace {

TEST(DataProtection, RoundTripAndDamage) {
    // Empty input stays empty in both directions instead of becoming a blob or an error.
    EXPECT_EQ(platform::protectBytes("").value(), "");
    EXPECT_EQ(platform::unprotectBytes("").value(), "");
    const std::string plain = "{\"identifier\":\"ann@example.com\",\"password\":\"s3cret\"}";
    auto blob = platform::protectBytes(plain);
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(blob->find("s3cret"), std::string::npos) << "the secret is not stored in the clear";
    EXPECT_EQ(platform::unprotectBytes(*blob).value(), plain);
    auto again = platform::protectBytes(plain);
    EXPECT_NE(*again, *blob) << "each protection is fresh";

    std::string damaged = *blob;
    // One flipped bit leaves the length as it was, so the refusal has to come from the content.
    damaged[damaged.size() / 2] ^= 0x40;
    EXPECT_FALSE(platform::unprotectBytes(damaged));
    EXPECT_FALSE(platform::unprotectBytes("not a protected blob at all"));
}

// A blob opens only with the context it was made with; the empty context
// (credential files) is one of them.
TEST(DataProtection, ContextBindsTheBlob) {
    auto blob = platform::protectBytes("session-value", "tenant-session:club");
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(platform::unprotectBytes(*blob, "tenant-session:club").value(), "session-value");
    // Near misses: another name, one character short, a trailing space, and no context at all.
    for (const char* other : {"tenant-session:rival", "tenant-session:clu", "tenant-session:club ", ""}) {
        EXPECT_FALSE(platform::unprotectBytes(*blob, other)) << "opened with '" << other << "'";
    }
    auto plain = platform::protectBytes("credential-json");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(platform::unprotectBytes(*plain, "tenant-session:club"));
    EXPECT_EQ(platform::unprotectBytes(*plain).value(), "credential-json");
}

} // namespace
} // namespace morvia
