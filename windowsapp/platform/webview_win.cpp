#include "platform/webview.h"

namespace morvia::platform {

// The WebView2 host arrives with the Windows shell; until then this build
// says so instead of pretending to show a window.
Result<std::shared_ptr<WebView>> createWebView(const WebViewOptions&) {
    return fail("the WebView2 web view is not available in this build");
}

} // namespace morvia::platform

namespace morvia::platform {

void markUiLoopEnded() {}

} // namespace morvia::platform
