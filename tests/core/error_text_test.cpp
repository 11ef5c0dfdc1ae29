/*
 * Checks how one error wraps another and how the text helpers trim white space, quote text as an
 * escaped literal and tidy an address. The tests share no state. The white space table prints a
 * failing input through quoteText, so that invisible characters show up in the report.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/error.h"
#include "core/escape.h"
#include "core/text.h"

namespace morvia {
namespace {

TEST(Error, WrapKeepsCauseAndKind) {
    const Error inner("open x: no such file", Error::Kind::notFound, 2);
    // wrap() is given no kind, yet is() on the result still finds the inner error's notFound. The
    // message is the new text, a colon and the inner message.
    const Error outer = Error::wrap("could not read x", inner);
    EXPECT_EQ(outer.message(), "could not read x: open x: no such file");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->osCode(), 2);
    EXPECT_TRUE(outer.is(Error::Kind::notFound));
    EXPECT_FALSE(Error("plain").is(Error::Kind::notFound));
    EXPECT_EQ(fmt::format("failed: {}", outer), "failed: could not read x: open x: no such file");
}

TEST(Text, TrimSpaceHandlesUnicodeWhiteSpace) {
    // The space inside "a b" stays, as only the ends are trimmed. Multi-byte spaces must go as
    // whole characters.
    const auto cases = std::to_array<std::pair<std::string_view, std::string_view>>({
        {"  a b \t\n", "a b"},
        {"\xC2\xA0x\xE2\x80\x83", "x"}, // NO-BREAK SPACE, EM SPACE
        {"", ""},
        {" \r\n ", ""},
        {"\xC3\xA9", "\xC3\xA9"}, // not space, kept whole
    });
    for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << quoteText(in);
}

TEST(Text, QuotedEscapesLikeALiteral) {
    // Valid UTF-8 passes unchanged, while FF, which cannot occur in UTF-8, becomes \xff like the
    // control bytes.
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

TEST(Text, TrimAddressDropsBlanksAndEveryTrailingSlash) {
    // The slashes only become trailing once the blank behind them is gone, so blanks have to be
    // trimmed first.
    EXPECT_EQ(trimAddress("  http://127.0.0.1:5000// "), "http://127.0.0.1:5000");
    EXPECT_EQ(trimAddress("/"), "");
}

} // namespace
} // namespace morvia
