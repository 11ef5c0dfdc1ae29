// The WebView2 engine of the web view (Windows sources only): the view in a
// top-level window of the client's own. host_win.cpp holds its creation,
// its window and the WebView calls; host_events_win.cpp the runtime's
// events it handles (calls from the page, navigations, new windows,
// permission requests, the request filter, shortcut keys, zoom). The parts
// both engines share (bindings, permission requests, the dispatch queue)
// are WebViewCore's.
//
// Threading: every member belongs to the UI thread: the thread that created
// the host, which initialised COM as single-threaded and runs the message
// loop. Only dispatch() (the core's) and wakeImpl() run on other threads.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/webview/webview.h"
#include "platform/webview/webview2/abi_win.h"
#include "platform/webview/webview2/com_win.h"
#include "platform/webview/webview2/environment_win.h"
#include "platform/webview/webview_core.h"

namespace morvia::platform {

class WebView2Host final : public WebViewCore {
public:
    explicit WebView2Host(const WebViewOptions& options) : options_(options) {}
    ~WebView2Host() override { destroy(); }

    // Loads the runtime, makes the window, then the environment, the
    // controller and the view, and configures them. On failure the caller
    // destroys the host.
    Status create();

    void addInitScript(std::string_view script) override;
    void setTitle(std::string_view title) override;
    void setSize(int width, int height) override;
    void eval(std::string_view script) override;
    uintptr_t nativeWindow() override { return reinterpret_cast<uintptr_t>(window_); }
    void run() override;
    void terminate() override;
    void setSessionEndHandler(std::function<void()> handler) override { sessionEnd_ = std::move(handler); }
    void setNavigationFilter(std::function<bool(const NavigationRequest&)> keep) override {
        navigationFilter_ = std::move(keep);
    }
    void setZoom(double factor) override;
    // The runtime zooms with Ctrl and the wheel by itself: only its changes
    // are reported.
    void setZoomHandlers(std::function<void(int)>, std::function<void(double)> changed) override {
        zoomChanged_ = std::move(changed);
    }
    // Not offered: the runtime keeps its own downloads (saved to Downloads,
    // shown in its own list); the handlers are not kept.
    void setDownloadHandlers(std::function<Result<std::filesystem::path>(const std::string&, bool)>,
                             std::function<void(const std::filesystem::path&, const Status&)>) override {}
    // Not offered: Ctrl+F stays with the runtime, which brings its own find
    // bar (onAcceleratorKey).
    bool showFind() override { return false; }

protected:
    // Every binding shares the page's call runtime (the resource
    // webview2CallsScript); a binding adds only its global function.
    Status bindImpl(const std::string& name) override;
    bool navigateImpl(std::string_view url) override;
    // Nothing to do: the request filter reads pageReach() per request.
    void pageReachImpl(const PageReach&) override {}
    bool wakeImpl(size_t waiting) override;
    void destroyImpl() override;

private:
    // host_win.cpp
    Status createEnvironment(const webview2::RuntimeEntry& runtime, const std::wstring& folder);
    Status createController();
    Status createWindow();
    void resizeToClient();
    bool pumpUntil(const std::function<bool()>& done);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // host_events_win.cpp
    Status configure();
    void applySettings();
    void addPageHandlers();
    Status addRequestFilter();
    void addControllerHandlers();
    void onWebMessage(const std::string& json, const CallSource& source);
    void onNavigationStarting(webview2::ICoreWebView2NavigationStartingEventArgs& args);
    void onNewWindow(webview2::ICoreWebView2NewWindowRequestedEventArgs& args);
    void onResourceRequest(webview2::ICoreWebView2WebResourceRequestedEventArgs& args);
    void onPermissionRequest(webview2::ICoreWebView2PermissionRequestedEventArgs& args);
    void onAcceleratorKey(webview2::ICoreWebView2AcceleratorKeyPressedEventArgs& args);

    WebViewOptions options_;
    // False once destroyed. Every handler given to the runtime holds it and
    // checks it before touching the host: the runtime may deliver a
    // completion (an init script's, say) after the host has gone. UI thread.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool comInitialised_ = false;
    HWND window_ = nullptr;
    webview2::Com<webview2::ICoreWebView2Environment> environment_;
    webview2::Com<webview2::ICoreWebView2Controller> controller_;
    webview2::Com<webview2::ICoreWebView2> webview_;
    webview2::EventRegistrationToken messageToken_{};
    webview2::EventRegistrationToken keyToken_{};
    webview2::EventRegistrationToken zoomToken_{};
    webview2::EventRegistrationToken navigationToken_{};
    webview2::EventRegistrationToken newWindowToken_{};
    webview2::EventRegistrationToken resourceToken_{};
    webview2::EventRegistrationToken permissionToken_{};
    std::function<bool(const NavigationRequest&)> navigationFilter_; // UI thread
    std::function<void(double)> zoomChanged_;                        // UI thread
    int pendingScripts_ = 0;
    std::atomic<bool> terminated_{false};
    std::function<void()> sessionEnd_;
};

} // namespace morvia::platform
