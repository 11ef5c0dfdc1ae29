// Small text helpers shared by every subsystem. All are pure functions over
// UTF-8 text, safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvia {

// Decodes one UTF-8 sequence at `pos`; advances `pos`. Invalid bytes decode
// as U+FFFD and advance by one byte, as Go's range loop over a string does.
char32_t decodeUtf8(std::string_view s, size_t& pos);
void appendUtf8(std::string& out, char32_t cp);

// Unicode White_Space (the set Go's unicode.IsSpace accepts).
bool isUnicodeSpace(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// Removes every trailing `c`.
std::string_view trimRightAll(std::string_view s, char c);
// Surrounding white space and every trailing "/" removed (addresses before a
// path is appended).
std::string trimAddress(std::string_view s);

std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Fills "{{name}}" placeholders of a resource template in one pass; values
// are never scanned again, so text from a value cannot become a placeholder.
// Unknown placeholders stay as they are.
using TemplateValues = std::map<std::string, std::string, std::less<>>;
std::string fillTemplate(std::string_view tmpl, const TemplateValues& values);

// `text` (UTF-8) cut to at most `limit` bytes without splitting a character.
std::string_view cutAtCharacter(std::string_view text, size_t limit);

// Equal length and content, compared in time independent of where they
// differ (secrets and tokens).
bool constantTimeEquals(std::string_view a, std::string_view b);

// Lower-case hexadecimal digits of every byte.
std::string hexEncode(std::string_view bytes);
// The bytes of hexadecimal digits (either case); nothing for an odd length
// or any other character.
std::optional<std::string> hexDecode(std::string_view hex);

// Standard base64 (RFC 4648, with '=' padding) of every byte.
std::string base64Encode(std::string_view bytes);
// The bytes of standard base64 text with its padding; nothing for any other
// character, a wrong length or bits left over (one text, one meaning).
std::optional<std::string> base64Decode(std::string_view text);

// Whether `s` holds a C0 control byte (NUL to US, tab included) or DEL.
// Header values and addresses that hold one are refused: browsers drop tabs
// and line breaks inside addresses, and CR or LF would end a header line.
bool hasControlCharacter(std::string_view s);

} // namespace morvia
