// The functions the page may call on the client (window.desktop...):
// requests the page saw, its own notifications, layout refreshes. One table
// of name, argument count and handler, bound in one loop.
#pragma once

namespace morvia {

class ShellWindow;

namespace platform {
class WebView;
}

// Binds every page function on `view` (before its first navigation); a
// binding the view refuses is logged and the others still bound. Handlers
// run on the UI thread and reach `shell`, which outlives the view.
void bindPageFunctions(ShellWindow& shell, platform::WebView& view);

} // namespace morvia
