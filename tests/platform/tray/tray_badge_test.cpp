#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/tray/tray_badge.h"

namespace morvia {
namespace {

// The attention dot: red in the lower-right corner with a white rim, in
// either byte order, over transparent and opaque pictures alike; the rest
// of the picture untouched; pictures too small for a dot left alone.
TEST(AttentionBadge, PaintsARedDotWithAWhiteRimInTheLowerRightCorner) {
    using platform::PixelOrder;
    struct Case {
        PixelOrder order;
        std::array<uint8_t, 4> background; // in the buffer's byte order
        int redIndex;
    };
    const Case cases[] = {
        {PixelOrder::rgba, {0, 0, 0, 0}, 0},       // transparent
        {PixelOrder::bgra, {200, 80, 20, 255}, 2}, // opaque blue, Windows order
    };
    for (const auto& k : cases) {
        const int size = 32;
        const size_t stride = size * 4 + 8; // rows padded, as GdkPixbuf may
        std::vector<uint8_t> pixels(stride * size);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) std::copy(k.background.begin(), k.background.end(), &pixels[y * stride + x * 4]);
        }
        platform::paintAttentionDot(pixels.data(), size, size, stride, k.order);
        const auto at = [&](int x, int y) { return &pixels[y * stride + x * 4]; };
        // Centre of the dot: opaque red.
        const uint8_t* centre = at(25, 25);
        EXPECT_EQ(centre[3], 255);
        EXPECT_GT(centre[k.redIndex], 200);
        EXPECT_LT(centre[1], 60);
        EXPECT_LT(centre[2 - k.redIndex], 60);
        // On the rim (straight right of the centre, just inside the edge): white.
        const uint8_t* rim = at(30, 27);
        EXPECT_GT(std::min({rim[0], rim[1], rim[2]}), 200) << int(rim[0]) << "," << int(rim[1]) << "," << int(rim[2]);
        // The upper-left three quarters are not touched.
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < size; ++x) {
                ASSERT_TRUE(std::equal(k.background.begin(), k.background.end(), at(x, y))) << x << "," << y;
            }
        }
    }
    std::vector<uint8_t> tiny(7 * 7 * 4, 9);
    platform::paintAttentionDot(tiny.data(), 7, 7, 7 * 4, PixelOrder::rgba);
    EXPECT_EQ(tiny, std::vector<uint8_t>(7 * 7 * 4, 9));
}

} // namespace
} // namespace morvia
