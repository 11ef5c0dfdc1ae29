// The web view on Windows: the WebView2 host (platform/webview/webview2/,
// host_win.h) in a window of the client's own.
#include "platform/webview/webview.h"

#include <memory>

#include "platform/webview/webview2/host_win.h"

namespace morvia::platform {

// WebView2 starts its browser processes when the environment is created,
// inside createWebView; nothing is built ahead here yet.
std::shared_ptr<void> prewarmWebView(const WebViewOptions&) { return nullptr; }

Result<std::shared_ptr<WebView>> createWebView(const WebViewOptions& options) {
    auto host = std::make_shared<WebView2Host>(options);
    if (auto st = host->create(); !st) {
        host->destroy();
        return fail(st.error());
    }
    return std::shared_ptr<WebView>(host);
}

void markUiLoopEnded() {}

} // namespace morvia::platform
