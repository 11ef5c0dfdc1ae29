// Presence towards the site and the incoming chat/call poll. Both send
// through the client's own proxy (carrying its access cookie), so they reach
// the current community and pass the proxy's response step.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvia {

class appController;

inline constexpr std::chrono::milliseconds kPresenceInterval = std::chrono::seconds(45);
inline constexpr std::chrono::milliseconds kIncomingPollInterval = std::chrono::seconds(3);
inline constexpr auto kPresenceRequestTimeout = std::chrono::seconds(8);

// Ends a periodic loop. Callable any number of times, from any thread. A
// call from outside the loop waits for a running action to finish (at most
// its request's time limit) and joins the loop's thread; one made from the
// loop's own action only ends the loop, and the thread is joined by a later
// call or when the last copy of the function goes (never by the action).
using StopFunction = std::function<void()>;

// Runs `action` at once, then every `interval`, on a thread of its own.
// Ticks do not pile up: an action that outlasts the interval is followed by
// one more at once, then the cadence goes on.
StopFunction startPeriodicLoop(std::chrono::milliseconds interval, std::function<void()> action);

// One presence ping now, on the calling thread. Sends nothing while the
// proxy address or the saved session is empty; failures are ignored.
void pingDesktopPresence(const appController& controller);
// Asks for one presence ping on the controller's task runner and returns at
// once. Requests made while one is queued join it; pings start at least
// kSessionPingSpacing apart and run one at a time. Nothing once the runner
// has stopped.
inline constexpr std::chrono::milliseconds kSessionPingSpacing = std::chrono::seconds(10);
void triggerDesktopPresencePing(appController& controller);
StopFunction startNativePresenceHeartbeat(appController& controller);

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

// One poll of /api/chat/incoming through the proxy.
void pollNativeIncomingRequest(appController& controller, IncomingRequestWindow& window);
StopFunction startNativeIncomingRequestPoll(appController& controller, std::shared_ptr<IncomingRequestWindow> window);

} // namespace morvia
