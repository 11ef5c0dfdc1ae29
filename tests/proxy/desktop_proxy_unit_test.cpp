#include <gtest/gtest.h>

#include "proxy/desktop_proxy.h"

namespace morvia {
namespace {

TEST(ProxyAccess, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("abcdef", "abcdef"));
    EXPECT_FALSE(constantTimeEquals("abcdef", "abcdeg"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

} // namespace
} // namespace morvia
