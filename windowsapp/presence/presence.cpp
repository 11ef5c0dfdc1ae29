#include "presence/presence.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/controller.h"
#include "core/log.h"
#include "core/text.h"
#include "credentials/session_cookie.h"
#include "net/http_client.h"
#include "proxy/desktop_proxy.h"
#include "proxy/header_rewrite.h"

namespace morvia {

namespace {

using Clock = std::chrono::steady_clock;

struct LoopState {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::thread thread;
    std::thread::id threadId;
    bool joined = false;
};

// A request to the proxy carrying its access cookie and the saved session;
// nothing when either the proxy address or the session is missing.
std::optional<net::HttpRequest> proxyRequestWithSession(const appController& controller, std::string method,
                                                        std::string_view path) {
    const std::string base = controller.desktopProxyURL();
    const std::string session = controller.savedSession();
    if (base.empty() || session.empty()) return std::nullopt;
    net::HttpRequest req = desktopProxyRequest(controller, std::move(method), path);
    std::vector<std::string> cookies;
    for (const auto& [k, v] : req.headers) {
        if (equalFoldAscii(k, "Cookie")) cookies.push_back(v);
    }
    std::erase_if(req.headers, [](const auto& h) { return equalFoldAscii(h.first, "Cookie"); });
    req.headers.emplace_back("Cookie", upsertRequestCookie(cookies, kSessionCookieName, session).value());
    req.headers.emplace_back("Cache-Control", "no-store");
    return req;
}

void sendPing(const net::HttpRequest& req) {
    // The status is not looked at; failures wait for the next tick.
    (void)net::httpSend(req, {.timeout = kPresenceRequestTimeout, .redirects = net::RedirectPolicy::follow10});
}

} // namespace

StopFunction startPeriodicLoop(std::chrono::milliseconds interval, std::function<void()> action) {
    auto state = std::make_shared<LoopState>();
    std::lock_guard lock(state->mu);
    state->thread = std::thread([state, interval, action = std::move(action)] {
        auto next = Clock::now() + interval;
        for (;;) {
            action();
            std::unique_lock lock(state->mu);
            // A tick missed while the action ran is taken at once, once.
            if (!state->cv.wait_until(lock, next, [&] { return state->stopped; })) {
                const auto now = Clock::now();
                while (next <= now) next += interval;
                continue;
            }
            return;
        }
    });
    state->threadId = state->thread.get_id();
    return [state] {
        std::unique_lock lock(state->mu);
        state->stopped = true;
        state->cv.notify_all();
        if (state->joined || std::this_thread::get_id() == state->threadId) {
            if (!state->joined && state->thread.joinable()) {
                state->thread.detach();
                state->joined = true;
            }
            return;
        }
        state->joined = true;
        lock.unlock();
        state->thread.join();
    };
}

void pingDesktopPresence(const appController& controller) {
    if (auto req = proxyRequestWithSession(controller, "POST", "/api/mobile/ping")) sendPing(*req);
}

void triggerDesktopPresencePing(appController& controller) {
    // Everything the ping needs is read here, so the background task never
    // touches the controller.
    auto req = proxyRequestWithSession(controller, "POST", "/api/mobile/ping");
    if (!req) return;
    std::thread([req = std::move(*req)] { sendPing(req); }).detach();
}

StopFunction startNativePresenceHeartbeat(appController& controller) {
    return startPeriodicLoop(kPresenceInterval, [&controller] { pingDesktopPresence(controller); });
}

void pollNativeIncomingRequest(appController& controller, IncomingRequestWindow& window) {
    auto req = proxyRequestWithSession(controller, "GET", "/api/chat/incoming");
    if (!req) return;
    req->headers.emplace_back("Accept", "application/json");
    auto res = net::httpSend(*req, {.timeout = kPresenceRequestTimeout, .redirects = net::RedirectPolicy::follow10});
    if (!res || res->status != 200) return;

    int64_t id = 0;
    std::string kind, sender, group, room;
    try {
        const auto reply = nlohmann::json::parse(res->body);
        if (!reply.is_object()) return;
        const auto request = reply.value("request", nlohmann::json());
        if (!request.is_null()) {
            if (!request.is_object()) return;
            auto text = [&](const char* key, std::string& out) {
                auto it = request.find(key);
                if (it == request.end() || it->is_null()) return true;
                if (!it->is_string()) return false;
                out = std::string(trimSpace(it->get<std::string>()));
                return true;
            };
            if (auto it = request.find("id"); it != request.end() && !it->is_null()) {
                // Only a whole number is an id; anything else is unreadable.
                if (!it->is_number_integer()) return;
                id = it->get<int64_t>();
            }
            if (!text("kind", kind) || !text("sender_name", sender) || !text("group_name", group) ||
                !text("room_name", room)) {
                return;
            }
        }
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (id <= 0) {
        controller.lastIncomingRequestID.store(0);
        return;
    }
    if (id == controller.lastIncomingRequestID.load()) return;
    controller.lastIncomingRequestID.store(id);
    if (!window.needsIncomingReveal()) return;
    logf("native incoming request detected: id={} kind={} sender={} group={} room={}", id, kind, sender, group, room);
    window.revealIncomingChat();
}

StopFunction startNativeIncomingRequestPoll(appController& controller, std::shared_ptr<IncomingRequestWindow> window) {
    return startPeriodicLoop(kIncomingPollInterval,
                             [&controller, window] { pollNativeIncomingRequest(controller, *window); });
}

} // namespace morvia
