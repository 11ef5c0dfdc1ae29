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
        // C1 controls (U+0080 to U+009F) escaped, the no-break space after them kept.
        {"\xC2\x80|\xC2\x9B[2J|\xC2\x9F|\xC2\xA0", "\"\\u0080|\\u009b[2J|\\u009f|\xC2\xA0\""},
    });
    for (const auto& [in, want] : cases) EXPECT_EQ(quoteText(in), want);
}

} // namespace
} // namespace morvia
