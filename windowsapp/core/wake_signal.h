// "Check now": the list of those who act when the machine wakes, the
// network comes back, or the user asks the client to check the site again
// (the periodic loops, the saved session's recheck, the offline page's
// retry; the client's signal is app/client.h's `wakeEvents`). Subscribers
// are called on the thread that notifies (a system watcher's thread, a
// loop's thread, the UI thread), so they only post work or set a flag:
// never block, never call the network.
//
// Threading: any thread. A subscriber is called with the list's lock held:
// once unsubscribe() returns, it is not running and never runs again, so it
// may capture what its owner is about to release. It must not subscribe or
// unsubscribe from inside its own call (that would wait on itself).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace morvia {

enum class WakeReason {
    resumed,        // the machine woke from sleep
    networkChanged, // the system reports the network (back) up
    asked,          // the client itself asked for a check
    siteBack,       // the site answered again after a run of failures
};

class WakeSignal {
public:
    using Subscriber = std::function<void(WakeReason)>;
    using Id = uint64_t;

    Id subscribe(Subscriber subscriber);
    // Nothing for an id that is not (or no longer) subscribed.
    void unsubscribe(Id id);
    // Calls every subscriber, in the order they subscribed.
    void notify(WakeReason reason);

private:
    std::mutex mu_;
    Id nextId_ = 1;                       // guarded by mu_
    std::map<Id, Subscriber> subscribers_; // guarded by mu_
};

} // namespace morvia
