#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "proxy/shell_markup.h"

namespace morvia::proxy {
namespace {

TEST(ShellMarkup, ConstantsHaveTheirSizes) {
    EXPECT_EQ(desktopShellStyle().size(), 1301u);
    EXPECT_EQ(desktopShellScript().size(), 1550u);
    EXPECT_TRUE(desktopShellStyle().starts_with("<style id=\"morvia-desktop-shell-server-style\">"));
    EXPECT_TRUE(desktopShellScript().starts_with("<script id=\"morvia-desktop-shell-settings-script\">"));
    EXPECT_TRUE(desktopShellScript().ends_with("</script>"));
}

TEST(ShellMarkup, Placement) {
    const std::string style(desktopShellStyle());
    const std::string script(desktopShellScript());
    struct Case {
        const char* name;
        std::string page;
        std::string want;
    };
    const std::vector<Case> cases{
        {"head and body", "<html><head></head><body>x</body></html><!-- </body> -->",
         "<html><head>" + style + "</head><body>x" + script + "</body></html><!-- </body> -->"},
        {"fragment", "<p>hi</p>", style + "<p>hi</p>" + script},
        {"capital head tag", "<HEAD></HEAD><body></body>", style + "<HEAD></HEAD><body>" + script + "</body>"},
        {"body before head", "</body></head>", script + "</body>" + style + "</head>"},
        {"already marked", "<p>morvia-desktop-shell-server-style</p>", "<p>morvia-desktop-shell-server-style</p>"},
        {"empty", "", style + script},
    };
    for (const auto& c : cases) EXPECT_EQ(injectDesktopShellMarkup(c.page), c.want) << c.name;
    const std::string page = "<html><head></head><body></body></html>";
    EXPECT_EQ(injectDesktopShellMarkup(page).size(), page.size() + 2851);
}

TEST(ShellMarkup, HtmlContentTypes) {
    const auto cases = std::to_array<std::pair<const char*, bool>>({
        {"text/html", true},
        {" TEXT/HTML; charset=UTF-8 ", true},
        {"application/xhtml+xml", false},
        {"application/json", false},
        {"", false},
    });
    for (const auto& [type, want] : cases) EXPECT_EQ(isHtmlContentType(type), want) << type;
}

} // namespace
} // namespace morvia::proxy
