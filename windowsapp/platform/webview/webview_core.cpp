#include "platform/webview/webview_core.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace morvia::platform {

WebViewCore::WebViewCore() : answerGate_(std::make_shared<AnswerGate>()) { answerGate_->core = this; }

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

void WebViewCore::setPageReach(const PageReach& reach) {
    reach_ = reach;
    pageReachImpl(reach_);
}

void WebViewCore::pageStarted() {
    refusalReported_ = false;
    if (pageStarted_) pageStarted_();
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

// --- permission requests -----------------------------------------------------

void WebViewCore::setPermissionHandler(
    std::function<void(Permission, const std::string&, std::function<void(bool)>)> decide,
    std::function<void()> pageStarted) {
    decide_ = std::move(decide);
    pageStarted_ = std::move(pageStarted);
}

// The request waits in pendingPermissions_ until the client answers; the
// answer travels to the UI thread through the dispatch queue and finds it
// by number.
void WebViewCore::askPermission(Permission permission, const std::string& origin,
                                std::function<void(bool allowed)> settle) {
    if (!decide_) {
        settle(false);
        return;
    }
    const uint64_t id = ++lastPermission_;
    pendingPermissions_.emplace(id, std::move(settle));
    auto answer = [gate = answerGate_, id](bool allowed) {
        std::lock_guard lock(gate->mu);
        WebViewCore* core = gate->core;
        if (core == nullptr) return; // closed: the request was denied then
        core->dispatch([core, id, allowed] { core->answerPermission(id, allowed); });
    };
    // A copy: the handler may close the view (dropping it) while it runs.
    const auto decide = decide_;
    try {
        decide(permission, origin, std::move(answer));
    } catch (...) {
        answerPermission(id, false); // a handler that fails answers No
    }
}

// UI thread. A second answer to the same request finds nothing.
void WebViewCore::answerPermission(uint64_t id, bool allowed) {
    auto it = pendingPermissions_.find(id);
    if (it == pendingPermissions_.end()) return;
    // Out of the map first: settling may bring the next request in.
    auto node = pendingPermissions_.extract(it);
    node.mapped()(allowed);
}

// --- the dispatch queue ----------------------------------------------------------

bool WebViewCore::dispatch(std::function<void()> task) {
    std::function<void()> refused; // released after the lock, as `task` is
    std::lock_guard lock(queueMu_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
    if (wakeImpl(queue_.size())) return true;
    refused = std::move(queue_.back());
    queue_.pop_back();
    return false;
}

void WebViewCore::runDispatched(size_t most) {
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard lock(queueMu_);
        if (most >= queue_.size()) {
            ready.swap(queue_);
        } else {
            for (size_t i = 0; i < most; ++i) {
                ready.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
    }
    for (auto& task : ready) {
        {
            std::lock_guard lock(queueMu_);
            if (closed_) return; // destroyed by an earlier task
        }
        task();
    }
}

// --- the end ---------------------------------------------------------------------

void WebViewCore::closeCore() {
    {
        // Answers given from now on find no core; one handing its task
        // over right now finishes first.
        std::lock_guard lock(answerGate_->mu);
        answerGate_->core = nullptr;
    }
    std::deque<std::function<void()>> dropped; // released outside the lock
    {
        std::lock_guard lock(queueMu_);
        if (closed_) return;
        closed_ = true;
        dropped.swap(queue_);
    }
    dropped.clear();
    bindings_.clear();
    decide_ = nullptr; // a request the denials below bring in is denied at once
    pageStarted_ = nullptr;
    refused_ = nullptr;
    while (!pendingPermissions_.empty()) answerPermission(pendingPermissions_.begin()->first, false);
}

void WebViewCore::destroy() {
    closeCore();
    destroyImpl();
}

} // namespace morvia::platform
