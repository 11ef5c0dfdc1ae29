// Presence towards the site and the incoming chat/call poll. Both send
// through the client's own proxy (carrying its access cookie), so they reach
// the current community and pass the proxy's response step. What presence
// keeps between requests is its own (PresenceState), built by the
// composition root beside the state and the runners it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <mutex>

#include "base/error.h"
#include "core/reachability.h"
#include "core/task_runner.h"
#include "core/wake_signal.h"
#include "net/http_client.h"

namespace morvia {

class appController;

// What presence keeps of its own, and what it works with: the shared state
// (the proxy's address, the saved session), the runner its pings go on and
// the signal that wakes its loops, all owned by the composition root
// (app/client.h), which builds this beside them. Any thread.
struct PresenceState {
    PresenceState(appController& state, TaskRunner& tasks, WakeSignal& wake)
        : state(state), tasks(tasks), wake(wake) {}
    PresenceState(const PresenceState&) = delete;
    PresenceState& operator=(const PresenceState&) = delete;

    appController& state;
    TaskRunner& tasks;
    WakeSignal& wake;

    // The last incoming request the poll announced (0: none), so each is
    // announced once.
    std::atomic<int64_t> lastIncomingRequestID{0};
    // Presence pings asked for by session captures: at most one queued or
    // in flight, and at most one started per kSessionPingSpacing.
    struct PingThrottle {
        std::mutex mu;
        bool queued = false;
        TaskRunner::Clock::time_point lastStart{};
    } pingThrottle;
    // Whether the site can be reached, shared by the incoming poll and the
    // presence heartbeat: one pair of "unreachable" / "reachable again" log
    // lines for both, and one backoff that both wait out.
    Reachability siteReach;
};

inline constexpr std::chrono::milliseconds kPresenceInterval = std::chrono::seconds(45);
inline constexpr std::chrono::milliseconds kIncomingPollInterval = std::chrono::seconds(3);
inline constexpr auto kPresenceRequestTimeout = std::chrono::seconds(8);

// Ends a periodic loop. Callable any number of times, from any thread. A
// call from outside the loop waits for a running action to finish (at most
// its request's time limit) and joins the loop's thread; one made from the
// loop's own action only ends the loop, and the thread is joined by a later
// call or when the last copy of the function goes (never by the action).
using StopFunction = std::function<void()>;

// What a periodic loop may wait for instead of its interval.
struct PeriodicLoopOptions {
    // Asked after each action: the wait before the next one in place of the
    // interval (the backoff while the site is out of reach); nothing keeps
    // the interval. Called on the loop's thread.
    std::function<std::optional<std::chrono::steady_clock::duration>()> retryDelay;
    // When set, a notification runs the next action at once (one action for
    // any number of notifications during a wait or an action); the cadence
    // then starts again from that action. The signal must outlive the loop;
    // the loop leaves it when stopped from outside.
    WakeSignal* wake = nullptr;
};

// Runs `action` at once, then every `interval`, on a thread of its own.
// Ticks do not pile up: an action that outlasts the interval is followed by
// one more at once, then the cadence goes on.
StopFunction startPeriodicLoop(std::chrono::milliseconds interval, std::function<void()> action,
                               PeriodicLoopOptions options = {});

// How one background request through the proxy went, for presence's
// reachability tracker: out of reach when the request could not reach the
// proxy or the proxy could not reach the site (its 502 with its own error
// text); reached for any other answer, whatever its status. A failure that
// says nothing about the site (a bad URL, a redirect loop) is neither.
// `what` names the request ("GET /api/chat/incoming") in the log's reason.
// True when the request ended a run of failures: the site is back.
bool noteSiteReach(Reachability& reach, const Result<net::HttpResponse>& result, std::string_view what,
                   Reachability::Clock::time_point now);

// One presence ping now, on the calling thread. Sends nothing while the
// proxy address or the saved session is empty; the outcome goes to the
// reachability tracker and is otherwise ignored.
void pingDesktopPresence(PresenceState& presence);
// Asks for one presence ping on presence's task runner and returns at
// once. Requests made while one is queued join it; pings start at least
// kSessionPingSpacing apart and run one at a time. Nothing once the runner
// has stopped.
inline constexpr std::chrono::milliseconds kSessionPingSpacing = std::chrono::seconds(10);
void triggerDesktopPresencePing(PresenceState& presence);
// The heartbeat and the poll below share presence's reachability tracker
// (their waits while the site is out of reach) and wake at once on its wake
// signal.
StopFunction startNativePresenceHeartbeat(PresenceState& presence);

// The window side of an incoming request (implemented by the shell).
class IncomingRequestWindow {
public:
    virtual ~IncomingRequestWindow() = default;
    // True when the window is out of the user's sight.
    virtual bool needsIncomingReveal() = 0;
    // Brings the window forward on the chat page; only queues UI work.
    virtual void revealIncomingChat() = 0;
    // Tells the user in a system notification ("Grace wants to talk in
    // Lobby", titled by the kind); clicking it reveals the chat.
    virtual void announceIncoming(std::string_view kind, std::string_view text) = 0;
};

// The request an /api/chat/incoming reply announces. Texts are trimmed; a
// reply without a request (or with "request": null) gives id 0.
struct IncomingRequest {
    int64_t id = 0;
    std::string kind, sender, group, room;
};
// "<sender> wants to talk in <room>", as the site's dialog says it
// ("Someone", "a chat" for what is missing).
std::string incomingRequestText(const IncomingRequest& request);
// Nothing for a reply that is not JSON, not an object, or whose request has
// a member of the wrong type (an id that is not a whole number, a text that
// is not a string). Pure; any thread.
std::optional<IncomingRequest> parseIncomingRequestReply(std::string_view body);

// One poll of /api/chat/incoming through the proxy; its outcome goes to
// the reachability tracker.
void pollNativeIncomingRequest(PresenceState& presence, IncomingRequestWindow& window);
StopFunction startNativeIncomingRequestPoll(PresenceState& presence, std::shared_ptr<IncomingRequestWindow> window);

} // namespace morvia
