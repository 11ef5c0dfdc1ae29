// What every web view engine shares: the page's functions (bindings), the
// rules for making them and the handling of a call from the page. An
// engine (WebKitGTK, WebView2) derives from WebViewCore and supplies only
// its own part through the protected *Impl functions, so both engines
// accept and refuse the same bindings and answer the page alike.
//
// Threading: UI thread only, as the WebView it implements; handlers run on
// the thread that delivers the call, which the engines make the UI thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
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

    // WebView::setPageReach and setRefusedCallHandler, kept here for the
    // binding check; an engine that also filters requests overrides
    // setPageReach and calls this one.
    void setPageReach(const PageReach& reach) override { reach_ = reach; }
    void setRefusedCallHandler(std::function<void(const std::string&, const std::string&)> refused) final {
        refused_ = std::move(refused);
    }

protected:
    // Makes `name` a global function on every page loaded from now on, whose
    // calls reach callBinding(name, ...). An error leaves no binding.
    virtual Status bindImpl(const std::string& name) = 0;
    // Starts loading `url`; false when nothing was started.
    virtual bool navigateImpl(std::string_view url) = 0;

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

    // A new top-level document started: refusals are reported afresh.
    void pageStarted() { refusalReported_ = false; }

    const PageReach& pageReach() const { return reach_; }

    // Drops every binding and its handler (and what the handler holds), as a
    // view that is destroyed does. Later calls find no function.
    void clearBindings() { bindings_.clear(); }

private:
    struct Binding {
        size_t argumentCount = 0;
        std::function<void(const std::vector<std::string>&)> handler;
    };

    std::map<std::string, Binding> bindings_;
    bool navigated_ = false;
    PageReach reach_;
    std::function<void(const std::string&, const std::string&)> refused_;
    bool refusalReported_ = false;
};

} // namespace morvia::platform
