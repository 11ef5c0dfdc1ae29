// The attention badge on the tray icon: a red dot with a white rim in the
// picture's lower-right quarter, painted into a copy of the icon's pixels
// at run time, so it matches whatever icon the client shows and needs no
// second picture shipped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvia::platform {

// Byte order of one 32-bit pixel: GdkPixbuf stores R,G,B,A; Windows DIBs
// B,G,R,A. Alpha is straight (not premultiplied) in both.
enum class PixelOrder { rgba, bgra };

// Paints the dot over `pixels` (`height` rows of `stride` bytes, 4 bytes a
// pixel, top row first), blending its anti-aliased edge with what is there.
// Pictures smaller than 8 x 8 are left alone (no dot would be legible).
void paintAttentionDot(uint8_t* pixels, int width, int height, size_t stride, PixelOrder order);
// The same dot alone, filling the picture (with its rim at the edge): the
// mark the taskbar lays over the window's button.
void paintAttentionMark(uint8_t* pixels, int width, int height, size_t stride, PixelOrder order);

} // namespace morvia::platform
