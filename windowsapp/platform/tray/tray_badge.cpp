#include "platform/tray/tray_badge.h"

#include <algorithm>
#include <cmath>

namespace morvia::platform {
namespace {

struct Colour {
    float r, g, b;
};

// Source-over of `colour` with `coverage` onto one straight-alpha pixel.
void blend(uint8_t* px, PixelOrder order, Colour colour, float coverage) {
    if (coverage <= 0.0f) return;
    const int ri = order == PixelOrder::rgba ? 0 : 2;
    const int bi = order == PixelOrder::rgba ? 2 : 0;
    const float da = px[3] / 255.0f;
    const float oa = coverage + da * (1.0f - coverage);
    const auto mix = [&](float src, uint8_t dst) {
        const float value = (src * coverage + dst / 255.0f * da * (1.0f - coverage)) / oa;
        return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
    };
    px[ri] = mix(colour.r, px[ri]);
    px[1] = mix(colour.g, px[1]);
    px[bi] = mix(colour.b, px[bi]);
    px[3] = static_cast<uint8_t>(std::lround(oa * 255.0f));
}

// A red dot of radius `outer` with a white rim of `rim` around (cx, cy).
void paintDot(uint8_t* pixels, int width, int height, size_t stride, PixelOrder order, float cx, float cy,
              float outer, float rim) {
    const Colour white{1.0f, 1.0f, 1.0f};
    const Colour red{0.86f, 0.15f, 0.15f};
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            // Distance from the pixel's centre; one pixel of edge softness.
            const float d = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
            if (d > outer + 0.5f) continue;
            uint8_t* px = row + static_cast<size_t>(x) * 4;
            blend(px, order, white, std::clamp(outer + 0.5f - d, 0.0f, 1.0f));
            blend(px, order, red, std::clamp(outer - rim + 0.5f - d, 0.0f, 1.0f));
        }
    }
}

} // namespace

void paintAttentionDot(uint8_t* pixels, int width, int height, size_t stride, PixelOrder order) {
    if (pixels == nullptr || width < 8 || height < 8) return;
    const float side = static_cast<float>(std::min(width, height));
    // The dot spans a bit over a third of the picture, tucked into the
    // lower-right corner; the rim keeps it apart from any icon colour.
    const float outer = side * 0.20f;
    const float rim = std::max(1.0f, side * 0.035f);
    paintDot(pixels, width, height, stride, order, width - outer - side * 0.02f, height - outer - side * 0.02f, outer,
             rim);
}

void paintAttentionMark(uint8_t* pixels, int width, int height, size_t stride, PixelOrder order) {
    if (pixels == nullptr || width < 8 || height < 8) return;
    const float side = static_cast<float>(std::min(width, height));
    const float outer = side * 0.5f - 0.5f;
    paintDot(pixels, width, height, stride, order, width * 0.5f, height * 0.5f, outer,
             std::max(1.0f, side * 0.09f));
}

} // namespace morvia::platform
