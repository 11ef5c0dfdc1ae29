// Where the main window goes on the screen and when the layout nudge may
// run: the arithmetic of window placement, free of any window system so
// both platforms' window code share it. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/window/window_geometry.h"

namespace morvia {

inline constexpr windowRect kFallbackWorkArea{0, 0, 1460, 980};
inline constexpr windowBounds kFallbackWindowBounds{40, 40, 1460, 980};
inline constexpr int64_t kLayoutNudgeIntervalMillis = 900;

// 70 % x 80 % of the work area, at least 960 x 680 and at most the work
// area, centred; the fallback bounds when the work area is under 400 x 300.
windowBounds recommendedWindowBoundsFor(const windowRect& workArea);

// Whether saved bounds can be restored on the monitors as they are now:
// at least 400 x 300 and wholly inside one work area (a monitor that was
// unplugged, or made smaller, sends the window back to the default).
bool placementFits(const windowBounds& bounds, const std::vector<windowRect>& workAreas);

// Whether a refresh at `nowMillis` nudges, given the last nudge's stamp
// (0 = never).
bool layoutNudgeDue(int64_t nowMillis, int64_t lastNudgeMillis);

// The two moves of a nudge (one pixel wider, then back, repainting), or
// nothing for a window under 2 x 2.
struct nudgeMoves {
    windowBounds wider;
    windowBounds restore;
};
std::optional<nudgeMoves> layoutNudgeFor(const windowRect& window);

} // namespace morvia
