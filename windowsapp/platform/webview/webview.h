// The embedded web view in a top-level window of its own: WebKitGTK 4.1 in a
// GTK 3 window on Linux, WebView2 in a window of the client's own on
// Windows (the runtime found as its SDK's loader finds it; creation fails
// with the reason, naming how to install it, when there is none).
//
// Threading: the view is created, configured, run and destroyed on the UI
// thread; dispatch() is the only call allowed from other threads. After
// destroy() (or once the UI loop has ended) dispatch() queues nothing and
// returns false, and tasks queued earlier but not yet run are dropped, so
// nothing ever runs against a destroyed view.
//
// Every function is pure: an engine states what it does with each, and
// one that lacks a feature says so in its answer (showFind returns false,
// setDownloadHandlers leaves the engine's own downloads). Both engines
// derive from WebViewCore (webview_core.h), which implements the parts they
// share: the bindings, the permission requests and the dispatch queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvia::platform {

// What a page asks to use.
enum class Permission { notifications, camera, microphone, cameraAndMicrophone, screen, location, other };

// Where the pages of one view may send requests. Every page of the client
// comes from one loopback origin (the proxy), so the engine, not the
// origin, keeps a page from the user's local services: requests to
// loopback and private-range addresses and to `localhost` names are
// refused unless they go to `ownOrigin` or to one of `siteHosts`.
struct PageReach {
    // "http://127.0.0.1:PORT": the only local address pages may reach; the
    // only origin whose top-level document the bindings answer.
    std::string ownOrigin;
    // The site's own host names, reachable wherever they resolve (a test
    // site on loopback names, a development server): "host" for that host
    // only, ".domain" for every name below domain; a port may follow
    // ("host:8443") to allow that port only.
    std::vector<std::string> siteHosts;
};

// One navigation the filter decides on.
struct NavigationRequest {
    std::string url;
    // The user's click or key started it (a script of the page did not).
    bool userGesture = false;
};

class WebView {
public:
    virtual ~WebView() = default;

    // Makes `name` a function on every page's global object that takes
    // `argumentCount` text arguments and returns a promise. A call with
    // another number of arguments, or non-text ones, is rejected without
    // running `handler`; otherwise `handler` runs on the UI thread and the
    // promise resolves without a value. Must precede the first navigation:
    // later, and for a name bound already, it fails and binds nothing
    // (WebViewCore, in webview_core.h, holds these checks for every engine).
    virtual Status bind(const std::string& name, size_t argumentCount,
                        std::function<void(const std::vector<std::string>&)> handler) = 0;
    // Runs `script` in every top-level document before the page's scripts.
    virtual void addInitScript(std::string_view script) = 0;
    virtual void setTitle(std::string_view title) = 0;
    virtual void setSize(int width, int height) = 0; // no size constraint
    virtual void navigate(std::string_view url) = 0;
    // Evaluates `script` in the current page; results are not collected.
    virtual void eval(std::string_view script) = 0;
    // The top-level window (GtkWindow*, HWND).
    virtual uintptr_t nativeWindow() = 0;
    // Runs the UI loop until terminate() or until the window is destroyed.
    virtual void run() = 0;
    // Ends run(); UI thread.
    virtual void terminate() = 0;
    // Destroys the view and its window; later calls do nothing.
    virtual void destroy() = 0;

    // Any thread: queues `task` on the UI thread. False (nothing queued)
    // once the view is closing.
    virtual bool dispatch(std::function<void()> task) = 0;

    // UI thread. `handler` runs once, on the UI thread, when the user's
    // session ends while the loop runs (Windows: WM_ENDSESSION, after which
    // the system may end the process at any moment, so the handler must
    // finish the whole shutdown before it returns). Linux sessions end the
    // client with SIGTERM instead, which takes the termination path; there
    // the handler is never called.
    virtual void setSessionEndHandler(std::function<void()> handler) = 0;

    // UI thread, before the first navigation. `keep(request)` is asked, on
    // the UI thread, for every navigation of the top-level document (one a
    // link, a form, a script or a redirect starts), every new window the
    // page asks for, and every address of a scheme the view does not load
    // itself (mailto:, custom schemes), from any frame; false cancels it. A
    // new window opens only with the user's gesture, and one that is kept
    // opens in this view.
    virtual void setNavigationFilter(std::function<bool(const NavigationRequest& request)> keep) = 0;

    // UI thread, before the first navigation. Where pages may send
    // requests (see PageReach) and whose calls the bindings answer. Until
    // it is set, bindings answer no page and nothing is filtered.
    virtual void setPageReach(const PageReach& reach) = 0;
    // UI thread, before the first navigation. `refused(name, source)` runs
    // on the UI thread the first time in each page that a call to a
    // binding is refused because it came from a frame or another origin
    // (`source`: the caller's origin where the engine tells it, else
    // "a frame"). The call's promise is rejected either way.
    virtual void setRefusedCallHandler(
        std::function<void(const std::string& name, const std::string& source)> refused) = 0;

    // UI thread. The page's zoom factor (1 is actual size).
    virtual void setZoom(double factor) = 0;
    // UI thread, before the first navigation. `step(direction)` runs on the
    // UI thread for a zoom gesture the view leaves to the client (Linux:
    // Ctrl and the mouse wheel; +1 in, -1 out); `changed(factor)` for a
    // zoom the view carried out by itself (WebView2's own Ctrl and wheel).
    virtual void setZoomHandlers(std::function<void(int direction)> step,
                                 std::function<void(double factor)> changed) = 0;
    // UI thread, before the first navigation. A download the page starts (a
    // link with `download`, a response sent as an attachment) is saved to
    // the file `destination(suggestedName, userGesture)` returns, one it has
    // created already; an error cancels the download. `userGesture`: the
    // user clicked or typed in the page moments before (a page's script on
    // its own, or a frame's, starts downloads without one). `finished(file, result)`
    // runs on the UI thread when a download that got a file ends, with
    // the error when it failed. Without handlers the view keeps its own
    // behaviour. WebView2 does not offer this: it keeps its own behaviour
    // (saves to Downloads and shows its own list) and does not keep the
    // handlers.
    virtual void setDownloadHandlers(
        std::function<Result<std::filesystem::path>(const std::string& suggestedName, bool userGesture)> destination,
        std::function<void(const std::filesystem::path& file, const Status& result)> finished) = 0;
    // UI thread, before the first navigation. Every permission a page asks
    // for reaches `decide(permission, origin, answer)` on the UI thread;
    // `origin` is the asking frame's where the engine tells it, else the
    // top-level page's. `answer(allowed)` may be called then or later, from
    // any thread, once; a request still unanswered when the view goes is
    // denied. Without a handler every request is denied, and a handler that
    // throws denies the one it was asked. `pageStarted` runs on the UI
    // thread whenever a new top-level document starts loading (a reload
    // included).
    virtual void setPermissionHandler(
        std::function<void(Permission permission, const std::string& origin, std::function<void(bool)> answer)>
            decide,
        std::function<void()> pageStarted = {}) = 0;
    // UI thread. Opens the view's find-in-page bar with the focus in it;
    // false where the view has none of its own.
    virtual bool showFind() = 0;
};

struct WebViewOptions {
    bool developerTools = false;
    // The proxy the web engine's own connections use (what it loads from
    // origins other than the client's proxy): "" for the system's settings,
    // "direct" for none, else "http://host:port". Loopback stays direct.
    std::string proxy;
    bool operator==(const WebViewOptions&) const = default;
};

// Error: the reason the web view could not be created.
Result<std::shared_ptr<WebView>> createWebView(const WebViewOptions& options);

// Starts building the web view ahead of createWebView, so that the web
// engine's own processes start while the caller goes on with other work
// (Linux: the view and its window, not shown, and the engine's processes).
// The next createWebView with the same options takes that view. Dropping
// the returned token discards a view that was never taken (a start-up that
// ends early). UI thread only; null where nothing is built ahead.
std::shared_ptr<void> prewarmWebView(const WebViewOptions& options);

} // namespace morvia::platform

namespace morvia::platform {

// The UI loop has ended for good (Linux: threads waiting for the UI thread
// are released and queued UI work is dropped). Called once by the shutdown.
void markUiLoopEnded();

} // namespace morvia::platform
