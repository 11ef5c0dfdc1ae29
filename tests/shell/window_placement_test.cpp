#include <gtest/gtest.h>

#include <array>

#include "shell/window_placement.h"

namespace morvia {
namespace {

TEST(WindowPlacement, RecommendedBounds) {
    const auto cases = std::to_array<std::pair<windowRect, windowBounds>>({
        {{0, 0, 1920, 1040}, {288, 104, 1344, 832}},
        {{0, 0, 1366, 728}, {203, 24, 960, 680}},
        {{0, 0, 800, 560}, {0, 0, 800, 560}},
        {{0, 0, 399, 1000}, {40, 40, 1460, 980}},
        {{0, 0, 1000, 299}, {40, 40, 1460, 980}},
        {kFallbackWorkArea, {219, 98, 1022, 784}},
        {{-1920, 0, 0, 1040}, {-1632, 104, 1344, 832}},
        {{100, 50, 3940, 2110}, {676, 256, 2688, 1648}},
    });
    for (const auto& [area, want] : cases) {
        const windowBounds got = recommendedWindowBoundsFor(area);
        EXPECT_EQ(got, want) << area.Left << "," << area.Top << "," << area.Right << "," << area.Bottom << " -> "
                             << got.x << "," << got.y << "," << got.width << "," << got.height;
    }
}

TEST(WindowPlacement, SavedBoundsFitWhollyOnOneMonitor) {
    const std::vector<windowRect> twoMonitors{{0, 0, 1920, 1040}, {1920, 0, 3840, 1040}};
    const struct {
        windowBounds bounds;
        bool fits;
    } cases[] = {
        {{100, 100, 1200, 800}, true},
        {{0, 0, 1920, 1040}, true},           // exactly the work area
        {{2000, 50, 1200, 800}, true},        // on the second monitor
        {{1500, 100, 1200, 800}, false},      // across both
        {{-50, 100, 1200, 800}, false},       // off the left edge
        {{100, 500, 1200, 800}, false},       // below the work area (a taskbar)
        {{100, 100, 399, 800}, false},        // too narrow to use
        {{100, 100, 1200, 299}, false},       // too low to use
        {{2147483000, 0, 1200, 800}, false},  // no overflow past INT32_MAX
    };
    for (const auto& c : cases) {
        EXPECT_EQ(placementFits(c.bounds, twoMonitors), c.fits)
            << c.bounds.x << "," << c.bounds.y << " " << c.bounds.width << "x" << c.bounds.height;
    }
    EXPECT_FALSE(placementFits({100, 100, 1200, 800}, {})) << "no monitor known";
}

TEST(WindowPlacement, NudgeIntervalAndSize) {
    EXPECT_TRUE(layoutNudgeDue(1'000'000, 0)) << "the first refresh nudges";
    EXPECT_FALSE(layoutNudgeDue(1'000'500, 1'000'000));
    EXPECT_TRUE(layoutNudgeDue(1'000'900, 1'000'000));

    const auto moves = layoutNudgeFor({10, 20, 1010, 720});
    ASSERT_TRUE(moves);
    EXPECT_EQ(moves->wider, (windowBounds{10, 20, 1001, 700}));
    EXPECT_EQ(moves->restore, (windowBounds{10, 20, 1000, 700}));
    EXPECT_FALSE(layoutNudgeFor({0, 0, 1, 500}));
    EXPECT_FALSE(layoutNudgeFor({0, 0, 500, 1}));
}

} // namespace
} // namespace morvia
