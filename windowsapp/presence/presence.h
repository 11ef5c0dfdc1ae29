// Presence towards the site and the incoming chat/call poll. Both send
// through the client's own proxy (carrying its access cookie), so they reach
// the current community and pass the proxy's response step.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace morvia {

class appController;

inline constexpr std::chrono::milliseconds kPresenceInterval = std::chrono::seconds(45);
inline constexpr std::chrono::milliseconds kIncomingPollInterval = std::chrono::seconds(3);
inline constexpr auto kPresenceRequestTimeout = std::chrono::seconds(8);

// Ends a periodic loop. Callable any number of times, from any thread; the
// first call waits for a running action to finish (at most its request's
// time limit), unless it is made from the loop's own action.
using StopFunction = std::function<void()>;

// Runs `action` at once, then every `interval`, on a thread of its own.
// Ticks do not pile up: an action that outlasts the interval is followed by
// one more at once, then the cadence goes on.
StopFunction startPeriodicLoop(std::chrono::milliseconds interval, std::function<void()> action);

// One presence ping now, on the calling thread. Sends nothing while the
// proxy address or the saved session is empty; failures are ignored.
void pingDesktopPresence(const appController& controller);
// One presence ping in a new background task; returns at once.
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
};

// One poll of /api/chat/incoming through the proxy.
void pollNativeIncomingRequest(appController& controller, IncomingRequestWindow& window);
StopFunction startNativeIncomingRequestPoll(appController& controller, std::shared_ptr<IncomingRequestWindow> window);

} // namespace morvia
