/*
 * Copies text into a new string while replacing whatever has meaning in the target language.
 * quoteText and scriptStringLiteral decode whole code points, because some characters they escape
 * take several bytes in UTF-8. The other functions match single ASCII bytes, which never occur
 * inside a multi-byte sequence; escapeJsonForHtml adds a substring search for its two longer
 * characters.
 */
#include "core/escape.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace morvia {

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t start = pos;
        const char32_t cp = decodeUtf8(s, pos);
        // The width tells the two cases apart: a stray byte 0xFF becomes \xff, while a real U+FFFD
        // moves pos by three and is copied by the default branch.
        if (cp == 0xFFFD && pos - start == 1) {
            // An invalid byte (or a literal U+FFFD, which is three bytes long).
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
            else if (cp >= 0x80 && cp < 0xA0) out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
            else out.append(s.substr(start, pos - start));
        }
    }
    out += '"';
    return out;
}

std::string escapeControlCharacters(std::string_view s) {
    if (!hasControlCharacter(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        // Plain char may be signed; without this conversion a UTF-8 byte such as 0xC3 would be
        // negative, pass the test for less than 0x20 and be escaped.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(b));
            else out += c;
        }
    }
    return out;
}

// One pass over the input means an ampersand written by an escape is never escaped again: a<b&c
// gives a&lt;b&amp;c. Both quote characters are covered, so the result also fits inside a quoted
// attribute.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string scriptStringLiteral(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t cp = decodeUtf8(text, pos);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Could end the script element or start markup inside it.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        // Older script engines treat U+2028 and U+2029 as line ends, which are not allowed inside
        // a string literal.
        case 0x2028: out += "\\u2028"; break;
        case 0x2029: out += "\\u2029"; break;
        default:
            if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
            else out.append(text.substr(start, pos - start));
        }
    }
    return out + "\"";
}

std::string escapeJsonForHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
        }
    }
    // U+2028 and U+2029 end lines in some script parsers; write them escaped
    // as well, as every JSON encoder that escapes for HTML does.
    for (const auto& [raw, escaped] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}}) {
        // The search may resume at pos itself, since the escape just written there is plain ASCII
        // and cannot match the raw character again.
        for (size_t pos = out.find(raw); pos != std::string::npos; pos = out.find(raw, pos)) {
            // Both characters are three bytes long in UTF-8, and each gives way to a six-character
            // escape.
            out.replace(pos, 3, escaped);
        }
    }
    return out;
}

} // namespace morvia
