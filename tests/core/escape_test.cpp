/*
 * Runs a table of inputs through quoteText: quotes, backslashes, tabs and newlines get short
 * escapes, other control bytes and invalid ones become \x with two hex digits, and valid UTF-8
 * stays unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>

#include "core/escape.h"

namespace morvia {
namespace {

TEST(Text, QuotedEscapesLikeALiteral) {
    const auto cases = std::to_array<std::pair<std::string_view, std::string_view>>({
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\tnl\n", R"("tab\tnl\n")"},
        {"\x01\x7f", R"("\x01\x7f")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFF", R"("bad\xff")"},
    });
    for (const auto& [in, want] : cases) EXPECT_EQ(quoteText(in), want);
}

} // namespace
} // namespace morvia
