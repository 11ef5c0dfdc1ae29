// The spell checker's languages for the web view, from the user's locale.
#pragma once

#include <string>
#include <vector>

namespace morvia::platform {

// The spell-checking dictionaries for the user's locale names (as
// g_get_language_names() gives them, null-terminated): plain names only, in
// order, without duplicates; "en_US" when none is left. Pure.
std::vector<std::string> spellingLanguages(const char* const* localeNames);

} // namespace morvia::platform
