#include <gtest/gtest.h>

#include "resources/resources.h"
#include "shell/navigation.h"

namespace morvia {
namespace {

TEST(NavigationScript, InputsAreLiterals) {
    EXPECT_EQ(wrapDesktopScript("x();"), "(() => { x(); })();");
    const std::string script = desktopNavigationScript("/news\"</script>", WhenAlreadyThere::skip);
    EXPECT_NE(script.find("var rawPath = \"/news\\\"\\u003c/script\\u003e\";"), std::string::npos);
    EXPECT_NE(script.find("var skipWhenCurrent = true;"), std::string::npos);
    EXPECT_NE(desktopNavigationScript("/chat", WhenAlreadyThere::navigate).find("var skipWhenCurrent = false;"), std::string::npos);
    EXPECT_EQ(script.find("{{"), std::string::npos);
}

} // namespace
} // namespace morvia
