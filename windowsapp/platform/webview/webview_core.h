// What every web view engine shares: the page's functions (bindings), the
// rules for making them and the handling of a call from the page; the
// permission requests waiting for the client's answer; and the dispatch
// queue, which closes when the view ends. An engine (WebKitGTK, WebView2)
// derives from WebViewCore and supplies only its own part through the
// protected *Impl functions, so both engines accept and refuse the same
// bindings, answer the page alike and drop the same work when they end.
//
// Threading: UI thread only, as the WebView it implements, but for
// dispatch() and a permission request's answer, which any thread may call.
// Handlers run on the thread that delivers the call, which the engines
// make the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/webview/webview.h"

namespace morvia::platform {

// One argument of a call from the page: its text, or nothing for a value of
// another kind (a number, an object, null).
using PageArgument = std::optional<std::string>;

// Who made a call, as far as the engine can tell.
struct CallSource {
    std::string origin; // the calling document's origin; empty when unknown
    bool topLevel = false;
};

class WebViewCore : public WebView {
public:
    WebViewCore();

    // WebView::bind, checked here for every engine. Fails, leaving the
    // engine unasked, with "a binding named <name> already exists", "a
    // binding named <name> has no handler" or, once
    // a navigation has started, "bindings must be made before the first
    // navigation"; fails with the engine's reason when bindImpl does. Only
    // a successful bind records the binding.
    Status bind(const std::string& name, size_t argumentCount,
                std::function<void(const std::vector<std::string>&)> handler) final;

    // WebView::navigate. From the first navigation the engine starts on,
    // bind() refuses; one it does not start (a destroyed view) leaves
    // bind() open.
    void navigate(std::string_view url) final;

    // WebView::setPageReach: kept here for the binding check, then handed
    // to the engine (pageReachImpl), which filters requests with it.
    void setPageReach(const PageReach& reach) final;
    void setRefusedCallHandler(std::function<void(const std::string&, const std::string&)> refused) final {
        refused_ = std::move(refused);
    }

    // WebView::setPermissionHandler. The requests the engine hands over
    // (askPermission) wait here for their answer.
    void setPermissionHandler(
        std::function<void(Permission, const std::string&, std::function<void(bool)>)> decide,
        std::function<void()> pageStarted) final;

    // WebView::dispatch. Any thread. The task waits in the core's queue;
    // the engine is asked to wake the UI thread (wakeImpl) and runs it
    // there through runDispatched(). False, queuing nothing, once the view
    // has closed or when the engine cannot wake the UI thread.
    bool dispatch(std::function<void()> task) final;

    // WebView::destroy. Closes the core (closeCore) and then has the engine
    // end its part (destroyImpl). Later calls find the core closed and
    // still reach destroyImpl, which does nothing twice.
    void destroy() final;

protected:
    // Makes `name` a global function on every page loaded from now on, whose
    // calls reach callBinding(name, ...). An error leaves no binding.
    virtual Status bindImpl(const std::string& name) = 0;
    // Starts loading `url`; false when nothing was started.
    virtual bool navigateImpl(std::string_view url) = 0;
    // The reach, kept already (pageReach()), for the engine's request
    // filter. An engine that reads pageReach() per request has nothing to
    // do and says so.
    virtual void pageReachImpl(const PageReach& reach) = 0;
    // Any thread, with the queue's lock held (so the view cannot close
    // meanwhile): makes the UI thread call runDispatched() soon. `waiting`
    // counts the tasks in the queue, the new one included. False when the
    // UI thread cannot be reached; the new task is then dropped and
    // dispatch() returns false.
    virtual bool wakeImpl(size_t waiting) = 0;
    // UI thread, after closeCore(): the engine releases its window and its
    // engine objects. Called again by a later destroy(); does nothing then.
    virtual void destroyImpl() = 0;

    // A call from the page to `name`. `arguments` is nullopt when the page
    // passed something other than a list. Only the top-level document of
    // the reach's own origin is answered: any other source gets "calls are
    // answered only for the app's own page" (and the refused-call handler
    // hears of it once per page). Runs the binding's handler with the
    // texts when there are exactly as many as it was bound with and all are
    // text; otherwise the handler does not run and the error is the text
    // the page's promise is rejected with: "no function named "<name>""
    // (the name as a JSON string) or "expected <N> text arguments". The
    // handler may destroy the view or bind again while it runs.
    Status callBinding(const std::string& name, const std::optional<std::vector<PageArgument>>& arguments,
                       const CallSource& source);

    // A new top-level document started: refusals are reported afresh and
    // the permission handler's `pageStarted` runs.
    void pageStarted();

    const PageReach& pageReach() const { return reach_; }

    // Whether requests reach a handler: false before setPermissionHandler
    // and once the view has closed. An engine denies at once what it
    // would otherwise have to keep waiting.
    bool permissionsAnswered() const { return static_cast<bool>(decide_); }
    // UI thread. Hands a page's request to the handler. `settle(allowed)`
    // puts the answer on the engine's request; it runs exactly once, on the
    // UI thread: with the client's answer (the first, later ones find
    // nothing), with false when there is no handler or the handler throws,
    // and with false for a request still waiting when the view closes.
    // The answer the handler gets may be called from any thread, also after
    // the view has gone.
    void askPermission(Permission permission, const std::string& origin, std::function<void(bool allowed)> settle);

    // UI thread, when the engine's wake arrives: runs up to `most` of the
    // tasks waiting, oldest first, and stops as soon as the view closes
    // (a task may destroy it).
    void runDispatched(size_t most = SIZE_MAX);

    // UI thread. The view's end as the core sees it: dispatch() refuses
    // from now on and the tasks still waiting are dropped; answers given
    // from now on find nothing; requests still waiting are denied, while
    // the engine can still hand the denial on; every binding and handler
    // (and what it holds) is dropped. An engine whose window can end by
    // itself calls it then; destroy() calls it first. Twice does nothing.
    void closeCore();

private:
    struct Binding {
        size_t argumentCount = 0;
        std::function<void(const std::vector<std::string>&)> handler;
    };
    // How an answer from any thread reaches the core: `core` is cleared
    // under `mu` when the core closes, and an answer holds `mu` while it
    // queues its task, so the core cannot close meanwhile. Shared with
    // every answer the client holds.
    struct AnswerGate {
        std::mutex mu;
        WebViewCore* core = nullptr;
    };

    void answerPermission(uint64_t id, bool allowed);

    std::map<std::string, Binding> bindings_;
    bool navigated_ = false;
    PageReach reach_;
    std::function<void(const std::string&, const std::string&)> refused_;
    bool refusalReported_ = false;

    // Permission requests. UI thread.
    std::function<void(Permission, const std::string&, std::function<void(bool)>)> decide_;
    std::function<void()> pageStarted_;
    std::map<uint64_t, std::function<void(bool)>> pendingPermissions_; // by number: the settle of each
    uint64_t lastPermission_ = 0;
    std::shared_ptr<AnswerGate> answerGate_;

    // The dispatch queue. Any thread, under queueMu_.
    std::mutex queueMu_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
};

} // namespace morvia::platform
