// Which spelling dictionaries the web view asks for, from the locale names
// GLib reports for the user.
#include <gtest/gtest.h>

#include "platform/webview/spelling_languages.h"

namespace morvia::platform {
namespace {

TEST(SpellingLanguages, PlainLocaleNamesInOrderElseEnglish) {
    const char* german[] = {"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C", nullptr};
    EXPECT_EQ(spellingLanguages(german), (std::vector<std::string>{"de_DE", "de"}));
    const char* several[] = {"fr_CA.UTF-8@euro", "fr_CA", "fr", "en_GB", "fr", "POSIX", nullptr};
    EXPECT_EQ(spellingLanguages(several), (std::vector<std::string>{"fr_CA", "fr", "en_GB"}));
    const char* none[] = {"C.UTF-8", "C", nullptr};
    EXPECT_EQ(spellingLanguages(none), (std::vector<std::string>{"en_US"}));
    EXPECT_EQ(spellingLanguages(nullptr), (std::vector<std::string>{"en_US"}));
}

} // namespace
} // namespace morvia::platform
