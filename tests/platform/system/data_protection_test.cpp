#include <gtest/gtest.h>

#include <string>

#include "platform/system/data_protection.h"

namespace morvia {
namespace {

TEST(DataProtection, RoundTripAndDamage) {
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
    damaged[damaged.size() / 2] ^= 0x40;
    EXPECT_FALSE(platform::unprotectBytes(damaged));
    EXPECT_FALSE(platform::unprotectBytes("not a protected blob at all"));
}

} // namespace
} // namespace morvia
