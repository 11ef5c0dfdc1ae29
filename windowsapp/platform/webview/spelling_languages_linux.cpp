#include "platform/webview/spelling_languages.h"

#include <algorithm>

namespace morvia::platform {

std::vector<std::string> spellingLanguages(const char* const* localeNames) {
    // "de_DE.UTF-8", "de_DE", "de", "C": the dictionaries are named like
    // "de_DE" or "de"; encodings, modifiers and the C locale name none.
    std::vector<std::string> out;
    for (size_t i = 0; localeNames && localeNames[i]; ++i) {
        const std::string name = localeNames[i];
        if (name.empty() || name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos) continue;
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    if (out.empty()) out.push_back("en_US");
    return out;
}

} // namespace morvia::platform
