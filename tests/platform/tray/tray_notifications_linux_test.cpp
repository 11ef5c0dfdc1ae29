#include <gtest/gtest.h>

#include <string>

#include "platform/tray/tray_notifications_linux.h"

namespace morvia {
namespace {

// What the notification service is given: the summary escaped exactly as
// the body, so a name from the site formats nothing on servers that read
// markup in either, and bytes that are not UTF-8 cannot make the call fail.
TEST(DesktopNotification, SummaryAndBodyAreEscapedAlike) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Lobby", "Lobby"},
        {"<b>Grace</b> & <a href=\"https://x.test\">co</a>",
         "&lt;b&gt;Grace&lt;/b&gt; &amp; &lt;a href=&quot;https://x.test&quot;&gt;co&lt;/a&gt;"},
        {"it's <i>", "it&apos;s &lt;i&gt;"},
        {"J\xc3\xb6rg \xff<", "J\xc3\xb6rg \xef\xbf\xbd&lt;"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const auto texts = platform::desktopnotify::notificationTexts(c.in, "body: " + c.in);
        EXPECT_EQ(texts.summary, c.out);
        EXPECT_EQ(texts.body, "body: " + c.out);
    }
}

} // namespace
} // namespace morvia
