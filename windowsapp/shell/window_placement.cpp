#include "shell/window_placement.h"

namespace morvia {

windowBounds recommendedWindowBoundsFor(const windowRect& area) {
    const int32_t w = area.Right - area.Left;
    const int32_t h = area.Bottom - area.Top;
    if (w < 400 || h < 300) return kFallbackWindowBounds;
    int32_t width = static_cast<int32_t>(static_cast<int64_t>(w) * 70 / 100);
    if (width < 960) width = 960;
    if (width > w) width = w;
    int32_t height = static_cast<int32_t>(static_cast<int64_t>(h) * 80 / 100);
    if (height < 680) height = 680;
    if (height > h) height = h;
    return {area.Left + (w - width) / 2, area.Top + (h - height) / 2, width, height};
}

bool placementFits(const windowBounds& b, const std::vector<windowRect>& workAreas) {
    if (b.width < 400 || b.height < 300) return false;
    const int64_t right = int64_t{b.x} + b.width, bottom = int64_t{b.y} + b.height;
    for (const auto& a : workAreas) {
        if (b.x >= a.Left && b.y >= a.Top && right <= a.Right && bottom <= a.Bottom) return true;
    }
    return false;
}

bool layoutNudgeDue(int64_t nowMillis, int64_t lastNudgeMillis) {
    return lastNudgeMillis == 0 || nowMillis - lastNudgeMillis >= kLayoutNudgeIntervalMillis;
}

std::optional<nudgeMoves> layoutNudgeFor(const windowRect& window) {
    const int32_t width = window.Right - window.Left;
    const int32_t height = window.Bottom - window.Top;
    if (width < 2 || height < 2) return std::nullopt;
    return nudgeMoves{{window.Left, window.Top, width + 1, height}, {window.Left, window.Top, width, height}};
}

} // namespace morvia
