#include "platform/webview/webview_core.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace morvia::platform {

Status WebViewCore::bind(const std::string& name, size_t argumentCount,
                         std::function<void(const std::vector<std::string>&)> handler) {
    if (bindings_.contains(name)) return fail("a binding named " + name + " already exists");
    // Refused now rather than failing (or, in an engine, ending the
    // process) when the page first calls it.
    if (!handler) return fail("a binding named " + name + " has no handler");
    // A page loaded before the binding would lack the function; later pages
    // would have it. Refused rather than half-working.
    if (navigated_) return fail("bindings must be made before the first navigation");
    if (auto st = bindImpl(name); !st) return st;
    bindings_.emplace(name, Binding{argumentCount, std::move(handler)});
    return {};
}

void WebViewCore::navigate(std::string_view url) {
    if (navigateImpl(url)) navigated_ = true;
}

Status WebViewCore::callBinding(const std::string& name, const std::optional<std::vector<PageArgument>>& arguments,
                                const CallSource& source) {
    // A frame (a third-party one above all) or a document of another origin
    // must not show the client's notifications, raise its window or write
    // its log.
    if (!source.topLevel || reach_.ownOrigin.empty() || source.origin != reach_.ownOrigin) {
        if (!refusalReported_ && refused_) {
            refusalReported_ = true;
            refused_(name, source.origin.empty() ? std::string("a frame") : source.origin);
        }
        return fail("calls are answered only for the app's own page");
    }
    const auto it = bindings_.find(name);
    if (it == bindings_.end()) return fail("no function named " + nlohmann::json(name).dump());
    const size_t expected = it->second.argumentCount;
    if (!arguments || arguments->size() != expected) {
        return fail("expected " + std::to_string(expected) + " text arguments");
    }
    std::vector<std::string> texts;
    texts.reserve(expected);
    for (const PageArgument& argument : *arguments) {
        if (!argument) return fail("expected " + std::to_string(expected) + " text arguments");
        texts.push_back(*argument);
    }
    // A copy: the handler may destroy the view (dropping the bindings) or
    // bind again, and must not be destroyed while it runs.
    const auto handler = it->second.handler;
    handler(texts);
    return {};
}

} // namespace morvia::platform
