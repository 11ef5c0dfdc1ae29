#include "core/wake_signal.h"

namespace morvia {

WakeSignal::Id WakeSignal::subscribe(Subscriber subscriber) {
    std::lock_guard lock(mu_);
    const Id id = nextId_++;
    subscribers_.emplace(id, std::move(subscriber));
    return id;
}

void WakeSignal::unsubscribe(Id id) {
    std::lock_guard lock(mu_);
    subscribers_.erase(id);
}

void WakeSignal::notify(WakeReason reason) {
    std::lock_guard lock(mu_);
    for (const auto& [id, subscriber] : subscribers_) subscriber(reason);
}

} // namespace morvia
