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

TEST(Text, EqualFoldAsciiFoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const auto cases = std::to_array<Case>({
        {"Content-Type", "content-TYPE", true},
        {"", "", true},
        {"x-forwarded-for", "X-Forwarded-For", true},
        {"Cookie", "Cookies", false},
        {"Cookie", "Cookif", false},
        {"@[", "`{", false},                 // the neighbours of A-Z and a-z fold to nothing
        {"\xC3\x84", "\xC3\xA4", false}, // no folding beyond ASCII
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
    });
    for (const auto& c : cases) {
        EXPECT_EQ(equalFoldAscii(c.a, c.b), c.equal) << quoteText(c.a) << " and " << quoteText(c.b);
        EXPECT_EQ(equalFoldAscii(c.b, c.a), c.equal) << quoteText(c.b) << " and " << quoteText(c.a);
    }
}

TEST(Text, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("abcdef", "abcdef"));
    EXPECT_FALSE(constantTimeEquals("abcdef", "abcdeg"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

// RFC 4648's test vectors both ways, and texts that must not decode: each
// byte string has exactly one text.
TEST(Text, Base64RoundTripsAndRefusesWhatIsNotCanonical) {
    const auto vectors = std::to_array<std::pair<std::string_view, std::string_view>>({
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string_view("\0\xff\xfe", 3), "AP/+"},
    });
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64Encode(bytes), text);
        EXPECT_EQ(base64Decode(text), std::string(bytes)) << text;
    }
    for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "=Zg="}) {
        EXPECT_EQ(base64Decode(bad), std::nullopt) << quoteText(bad);
    }
}

} // namespace
} // namespace morvia
