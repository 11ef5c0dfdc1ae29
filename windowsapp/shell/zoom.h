// Page zoom: the levels the zoom keys step through, as browsers offer them.
// Keeping and applying the zoom is ShellWindow's (zoom.cpp).
#pragma once

namespace morvia {

// The level after `current` in `direction` (> 0 larger, < 0 smaller): the
// nearest listed level strictly beyond it, or `current` itself past either
// end. Values between levels (a zoom the web view made by itself) step to
// the next listed one.
double nextZoomLevel(double current, int direction);

} // namespace morvia
