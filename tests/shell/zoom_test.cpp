#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>

#include "platform/files/paths.h"
#include "shell/zoom.h"
#include "support/shell_fixture.h"

namespace morvia {
namespace {

using test::FakeWebView;
using test::Shell;

TEST(Zoom, StepsThroughTheLevels) {
    struct Case {
        double current;
        int direction;
        double want;
    };
    const Case cases[] = {
        {1.0, 1, 1.1},   {1.0, -1, 0.9},  {1.1, 1, 1.25},   {3.0, 1, 3.0},   {0.25, -1, 0.25},
        {1.3, 1, 1.5},   {1.3, -1, 1.25}, {1.249, 1, 1.5}, {5.0, -1, 3.0},  {1.0, 0, 1.0},
    };
    for (const auto& k : cases) EXPECT_DOUBLE_EQ(nextZoomLevel(k.current, k.direction), k.want) << k.current << " " << k.direction;
}

// The zoom keys step the zoom, keep it in the settings (actual size takes
// the key out again) and hand it to the view; a zoom the view made itself
// is kept as it is, unless it is out of range. Ctrl+F opens the find bar.
TEST_F(Shell, ZoomCommandsAreKeptAndApplied) {
    withView();
    test::TempDir home;
    test::EnvOverride xdg("XDG_CONFIG_HOME", platform::pathToUtf8(home.path()));
    test::EnvOverride appData("AppData", platform::pathToUtf8(home.path()));
    ASSERT_TRUE(c.loadSettings());
    const auto viewCalls = [&] {
        view->runQueued();
        std::lock_guard lock(view->mu);
        return std::exchange(view->calls, {});
    };
    EXPECT_TRUE(shell.handleNativeMenuCommand(2059));
    EXPECT_TRUE(shell.handleNativeMenuCommand(2059));
    EXPECT_EQ(viewCalls(), (std::vector<std::string>{"zoom 1.1", "zoom 1.25"}));
    EXPECT_EQ(c.zoomLevel(), 1.25);
    EXPECT_NE(test::readText(c.settingsPath).find("\"zoom\": 1.25"), std::string::npos);
    EXPECT_TRUE(shell.handleNativeMenuCommand(2060));
    EXPECT_EQ(viewCalls(), std::vector<std::string>{"zoom 1.1"});

    shell.zoomChangedByView(1.37);
    EXPECT_EQ(c.zoomLevel(), 1.37);
    for (double bad : {0.0, 9.0, std::nan("")}) shell.zoomChangedByView(bad);
    EXPECT_EQ(c.zoomLevel(), 1.37);
    EXPECT_TRUE(viewCalls().empty()) << "the view's own zoom is not handed back to it";

    EXPECT_TRUE(shell.handleNativeMenuCommand(2061));
    EXPECT_EQ(viewCalls(), std::vector<std::string>{"zoom 1"});
    EXPECT_EQ(test::readText(c.settingsPath).find("zoom"), std::string::npos);

    auto fresh = std::make_shared<FakeWebView>();
    shell.applySavedZoom(*fresh);
    EXPECT_TRUE(fresh->calls.empty()) << "actual size needs nothing";
    ASSERT_TRUE(c.setZoomLevel(1.5));
    shell.applySavedZoom(*fresh);
    EXPECT_EQ(fresh->calls, std::vector<std::string>{"zoom 1.5"});

    EXPECT_TRUE(shell.handleNativeMenuCommand(2062));
    EXPECT_EQ(viewCalls(), std::vector<std::string>{"find"});
}

} // namespace
} // namespace morvia
