// Page zoom: stepping through the levels, keeping the choice in the
// settings and handing it to the web view on its UI thread.
#include "shell/zoom.h"

#include <array>
#include <cmath>

#include "core/log.h"
#include "platform/webview/webview.h"
#include "shell/shell_window.h"
#include "state/controller.h"

namespace morvia {
namespace {

constexpr std::array<double, 15> kLevels{0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0,
                                         1.1,  1.25, 1.5, 1.75, 2.0,  2.5, 3.0};

// Levels within a rounding error of each other are the same level.
constexpr double kTolerance = 0.005;

} // namespace

double nextZoomLevel(double current, int direction) {
    if (direction > 0) {
        for (double level : kLevels) {
            if (level > current + kTolerance) return level;
        }
    } else if (direction < 0) {
        for (auto it = kLevels.rbegin(); it != kLevels.rend(); ++it) {
            if (*it < current - kTolerance) return *it;
        }
    }
    return current;
}

void ShellWindow::changeZoom(int direction) {
    const double current = state_.zoomLevel();
    const double next = direction == 0 ? 1.0 : nextZoomLevel(current, direction);
    if (next != current) {
        if (auto st = state_.setZoomLevel(next); !st) logf("zoom not saved: {}", st.error());
    }
    std::shared_ptr<platform::WebView> v;
    {
        std::shared_lock lock(mu);
        v = view;
    }
    // Applied even when unchanged: the view may have drifted by itself.
    if (v) v->dispatch([v, next] { v->setZoom(next); });
}

void ShellWindow::zoomChangedByView(double factor) {
    if (!std::isfinite(factor) || factor < kMinZoom || factor > kMaxZoom) return;
    if (std::abs(factor - state_.zoomLevel()) < 1e-9) return;
    if (auto st = state_.setZoomLevel(factor); !st) logf("zoom not saved: {}", st.error());
}

void ShellWindow::applySavedZoom(platform::WebView& v) {
    const double zoom = state_.zoomLevel();
    if (zoom != 1.0) v.setZoom(zoom);
}

void ShellWindow::openFind() {
    std::shared_ptr<platform::WebView> v;
    {
        std::shared_lock lock(mu);
        v = view;
    }
    if (v) v->dispatch([v] { v->showFind(); });
}

} // namespace morvia
