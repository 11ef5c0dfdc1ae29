#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/error.h"

namespace morvia {
namespace {

TEST(Error, WrapKeepsCauseAndKind) {
    const Error inner("open x: no such file", Error::Kind::notFound, 2);
    const Error outer = Error::wrap("could not read x", inner);
    EXPECT_EQ(outer.message(), "could not read x: open x: no such file");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->osCode(), 2);
    EXPECT_TRUE(outer.is(Error::Kind::notFound));
    EXPECT_FALSE(Error("plain").is(Error::Kind::notFound));
    EXPECT_EQ(fmt::format("failed: {}", outer), "failed: could not read x: open x: no such file");
}

} // namespace
} // namespace morvia
