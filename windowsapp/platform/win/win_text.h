// UTF-8 <-> UTF-16 at the Win32 boundary (Windows sources only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvia::platform {

// Empty optional when `utf8` holds a NUL character, which no Win32 string
// argument can carry; invalid UTF-8 becomes U+FFFD.
std::optional<std::wstring> toWide(std::string_view utf8);
std::string fromWide(std::wstring_view utf16);

// `utf8` in the console (OEM) code page, the encoding cmd.exe reads batch
// files in; empty optional when some character has no exact form there.
std::optional<std::string> toOemCodePage(std::string_view utf8);

// Quotes one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged (backslashes before a quote, and at the end of a quoted
// argument, are doubled). Left bare when it needs no quotes, unless quoting
// is asked for always.
enum class Quoting { whenNeeded, always };
std::wstring quoteCommandLineArgument(const std::wstring& argument, Quoting quoting = Quoting::whenNeeded);

} // namespace morvia::platform
