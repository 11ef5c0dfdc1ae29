// Rectangles of the window system, in screen pixels: what the native window
// reports and what window placement computes.
#pragma once

#include <cstdint>

namespace morvia {

// Left, Top, Right, Bottom: the layout of the Windows RECT.
struct windowRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;
    bool operator==(const windowRect&) const = default;
};

struct windowBounds {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const windowBounds&) const = default;
};

} // namespace morvia
