#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "core/escape.h"

namespace morvia {
namespace {

TEST(Text, TrimSpaceHandlesUnicodeWhiteSpace) {
    const auto cases = std::to_array<std::pair<std::string_view, std::string_view>>({
        {"  a b \t\n", "a b"},
        {"\xC2\xA0x\xE2\x80\x83", "x"}, // NO-BREAK SPACE, EM SPACE
        {"", ""},
        {" \r\n ", ""},
        {"\xC3\xA9", "\xC3\xA9"}, // not space, kept whole
    });
    for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << quoteText(in);
}

TEST(Text, TrimAddressDropsBlanksAndEveryTrailingSlash) {
    EXPECT_EQ(trimAddress("  http://127.0.0.1:5000// "), "http://127.0.0.1:5000");
    EXPECT_EQ(trimAddress("/"), "");
}

TEST(Text, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("abcdef", "abcdef"));
    EXPECT_FALSE(constantTimeEquals("abcdef", "abcdeg"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

} // namespace
} // namespace morvia
