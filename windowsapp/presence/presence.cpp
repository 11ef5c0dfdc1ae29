#include "presence/presence.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/log.h"
#include "credentials/session_cookie.h"
#include "net/cookies.h"
#include "net/http_client.h"
#include "proxy/desktop_proxy.h"
#include "state/controller.h"

namespace morvia {

namespace {

using Clock = std::chrono::steady_clock;

// What the loop's thread and its owner share.
struct LoopState {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool woken = false; // a wake notification not yet acted on
};

// Owns the loop's thread: stop() from outside the loop joins it, a stop from
// the loop's own action only ends the loop (the thread cannot join itself)
// and leaves the join to a later stop or to the destructor. Shared by the
// copies of one StopFunction; the last copy must not be dropped by the
// loop's own action.
class LoopOwner {
public:
    explicit LoopOwner(std::shared_ptr<LoopState> state, WakeSignal* wake) : state_(std::move(state)), wake_(wake) {
        if (wake_ == nullptr) return;
        wakeId_ = wake_->subscribe([state = state_](WakeReason reason) {
            // The loops themselves tell that the site is back.
            if (reason == WakeReason::siteBack) return;
            {
                std::lock_guard lock(state->mu);
                state->woken = true;
            }
            state->cv.notify_all();
        });
    }
    ~LoopOwner() { stop(); }
    LoopOwner(const LoopOwner&) = delete;
    LoopOwner& operator=(const LoopOwner&) = delete;

    void start(std::thread thread) { thread_ = std::move(thread); }

    void stop() {
        {
            std::lock_guard lock(state_->mu);
            state_->stopped = true;
        }
        state_->cv.notify_all();
        if (std::this_thread::get_id() == thread_.get_id()) return;
        if (wake_ != nullptr) wake_->unsubscribe(wakeId_);
        std::lock_guard join(joinMu_); // concurrent stops return once it has ended
        if (thread_.joinable()) thread_.join();
    }

private:
    std::shared_ptr<LoopState> state_;
    WakeSignal* wake_;
    WakeSignal::Id wakeId_ = 0;
    std::mutex joinMu_;
    std::thread thread_;
};

// A request to the proxy carrying its access cookie and the saved session;
// nothing when either the proxy address or the session is missing.
std::optional<net::HttpRequest> proxyRequestWithSession(const appController& controller, std::string method,
                                                        std::string_view path) {
    const std::string base = controller.desktopProxyURL();
    const std::string session = savedSession(controller);
    if (base.empty() || session.empty()) return std::nullopt;
    net::HttpRequest req =
        proxy::desktopProxyRequest(base, controller.desktopProxyAccessCookie(), std::move(method), path);
    std::vector<std::string> cookies;
    for (const auto& [k, v] : req.headers) {
        if (equalFoldAscii(k, "Cookie")) cookies.push_back(v);
    }
    std::erase_if(req.headers, [](const auto& h) { return equalFoldAscii(h.first, "Cookie"); });
    req.headers.emplace_back("Cookie", net::upsertRequestCookie(cookies, kSessionCookieName, session).value());
    req.headers.emplace_back("Cache-Control", "no-store");
    return req;
}

// Sends a background request through the proxy and tells presence's
// tracker whether the site was reached.
// `what` names the request in the log ("GET /api/chat/incoming").
Result<net::HttpResponse> sendToSite(PresenceState& presence, const net::HttpRequest& req, std::string_view what) {
    auto res = net::httpSend(req, {.timeout = kPresenceRequestTimeout, .redirects = net::RedirectPolicy::follow10});
    // The site is back: those who wait for it (the session's check, an
    // offline page) act now rather than at their own next try.
    if (noteSiteReach(presence.siteReach, res, what, Clock::now())) presence.wake.notify(WakeReason::siteBack);
    return res;
}

// The loops' wait while the site is out of reach, and their wake-up.
PeriodicLoopOptions siteLoopOptions(PresenceState& presence) {
    return {.retryDelay = [&presence] { return presence.siteReach.retryDelay(Clock::now()); }, .wake = &presence.wake};
}

} // namespace

StopFunction startPeriodicLoop(std::chrono::milliseconds interval, std::function<void()> action,
                               PeriodicLoopOptions options) {
    auto state = std::make_shared<LoopState>();
    auto owner = std::make_shared<LoopOwner>(state, options.wake);
    owner->start(std::thread([state, interval, action = std::move(action), retryDelay = std::move(options.retryDelay)] {
        Clock::time_point next = Clock::now() + interval;
        for (;;) {
            action();
            if (auto delay = retryDelay ? retryDelay() : std::nullopt) next = Clock::now() + *delay;
            std::unique_lock lock(state->mu);
            state->cv.wait_until(lock, next, [&] { return state->stopped || state->woken; });
            if (state->stopped) return;
            const auto now = Clock::now();
            if (state->woken) {
                // Woken early: act now, and count the cadence from here.
                state->woken = false;
                next = now + interval;
                continue;
            }
            // A tick missed while the action ran is taken at once, once.
            while (next <= now) next += interval;
        }
    }));
    return [owner] { owner->stop(); };
}

bool noteSiteReach(Reachability& reach, const Result<net::HttpResponse>& result, std::string_view what,
                   Reachability::Clock::time_point now) {
    if (!result) {
        if (net::isUnreachable(result.error())) reach.failed(now, result.error().message());
        return false;
    }
    const bool proxyCouldNotReach = result->status == 502 && trimSpace(result->body) == proxy::kProxyErrorBody;
    if (proxyCouldNotReach) {
        reach.failed(now, fmt::format("{}: 502 {}", what, proxy::kProxyErrorBody));
        return false;
    }
    return reach.reached(now);
}

void pingDesktopPresence(PresenceState& presence) {
    // The answer is not looked at beyond whether the site was reached;
    // failures wait for the next tick.
    if (auto req = proxyRequestWithSession(presence.state, "POST", "/api/mobile/ping")) {
        (void)sendToSite(presence, *req, "POST /api/mobile/ping");
    }
}

void triggerDesktopPresencePing(PresenceState& presence) {
    // A ping's answer may set the session again, which asks for another
    // ping: the throttle keeps that from becoming a loop of requests.
    auto& throttle = presence.pingThrottle;
    TaskRunner::Clock::time_point when;
    {
        std::lock_guard lock(throttle.mu);
        if (throttle.queued) return; // the queued ping will carry the newest session
        throttle.queued = true;
        when = std::max(TaskRunner::Clock::now(), throttle.lastStart + kSessionPingSpacing);
    }
    const bool posted = presence.tasks.postAt(when, [&presence] {
        {
            std::lock_guard lock(presence.pingThrottle.mu);
            presence.pingThrottle.queued = false;
            presence.pingThrottle.lastStart = TaskRunner::Clock::now();
        }
        // Read now, not when asked: the session may have changed meanwhile.
        pingDesktopPresence(presence);
    });
    if (!posted) {
        std::lock_guard lock(throttle.mu);
        throttle.queued = false;
    }
}

StopFunction startNativePresenceHeartbeat(PresenceState& presence) {
    return startPeriodicLoop(kPresenceInterval, [&presence] { pingDesktopPresence(presence); },
                             siteLoopOptions(presence));
}

std::optional<IncomingRequest> parseIncomingRequestReply(std::string_view body) {
    IncomingRequest out;
    try {
        const auto reply = nlohmann::json::parse(body);
        if (!reply.is_object()) return std::nullopt;
        const auto request = reply.value("request", nlohmann::json());
        if (request.is_null()) return out;
        if (!request.is_object()) return std::nullopt;
        auto text = [&](const char* key, std::string& value) {
            auto it = request.find(key);
            if (it == request.end() || it->is_null()) return true;
            if (!it->is_string()) return false;
            value = std::string(trimSpace(it->get<std::string>()));
            return true;
        };
        if (auto it = request.find("id"); it != request.end() && !it->is_null()) {
            // Only a whole number is an id; anything else is unreadable.
            if (!it->is_number_integer()) return std::nullopt;
            // An unsigned id past INT64_MAX would wrap to a negative one.
            if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            out.id = it->get<int64_t>();
        }
        if (!text("kind", out.kind) || !text("sender_name", out.sender) || !text("group_name", out.group) ||
            !text("room_name", out.room)) {
            return std::nullopt;
        }
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return out;
}

void pollNativeIncomingRequest(PresenceState& presence, IncomingRequestWindow& window) {
    auto req = proxyRequestWithSession(presence.state, "GET", "/api/chat/incoming");
    if (!req) return;
    req->headers.emplace_back("Accept", "application/json");
    auto res = sendToSite(presence, *req, "GET /api/chat/incoming");
    if (!res || res->status != 200) return;
    const auto incoming = parseIncomingRequestReply(res->body);
    if (!incoming) return;
    if (incoming->id <= 0) {
        presence.lastIncomingRequestID.store(0);
        return;
    }
    if (incoming->id == presence.lastIncomingRequestID.load()) return;
    presence.lastIncomingRequestID.store(incoming->id);
    if (!window.needsIncomingReveal()) return;
    // The names come from the site; logf escapes control characters.
    logf("native incoming request detected: id={} kind={} sender={} group={} room={}", incoming->id, incoming->kind,
         incoming->sender, incoming->group, incoming->room);
    window.announceIncoming(incoming->kind, incomingRequestText(*incoming));
    window.revealIncomingChat();
}

std::string incomingRequestText(const IncomingRequest& request) {
    return (request.sender.empty() ? std::string("Someone") : request.sender) + " wants to talk in " +
           (request.room.empty() ? std::string("a chat") : request.room);
}

StopFunction startNativeIncomingRequestPoll(PresenceState& presence, std::shared_ptr<IncomingRequestWindow> window) {
    return startPeriodicLoop(kIncomingPollInterval,
                             [&presence, window] { pollNativeIncomingRequest(presence, *window); },
                             siteLoopOptions(presence));
}

} // namespace morvia
