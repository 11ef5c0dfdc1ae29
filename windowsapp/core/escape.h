// Escaping for every place the client writes text from outside into another
// language: log lines, error messages, HTML markup, script string literals
// and JSON that may end up inside HTML. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvia {

// A double-quoted literal with backslash escapes (the %q of log and error
// messages): control bytes and invalid UTF-8 are escaped, printable text kept.
std::string quoteText(std::string_view s);

// `s` with every C0 control byte and DEL written as a visible escape (a
// backslash and n, r or t, else a backslash, x and two hex digits), so text
// from outside cannot start a new log line.
// Everything else, other backslashes included, is kept as it is.
std::string escapeControlCharacters(std::string_view s);

// Text for HTML markup: & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view text);

// A double-quoted script string literal that cannot end the script element.
std::string scriptStringLiteral(std::string_view text);

// Dumped JSON text with "<", ">", "&", U+2028 and U+2029 written as \u
// escapes, as JSON encoders that escape for HTML do. Exact on dumped JSON:
// those characters can only occur inside its strings.
std::string escapeJsonForHtml(std::string_view text);

} // namespace morvia
