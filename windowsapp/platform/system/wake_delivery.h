// The wake watchers' handler (platform sources only), shared with the
// system's callbacks (GLib signal data, a window's user data, an
// address-change context) so that a callback still queued when the watcher
// stops finds it empty. Calls are made with the lock held: once clear()
// returns, no call runs or starts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/system/wake_events.h"

namespace morvia::platform {

struct WakeDelivery {
    std::mutex mu;
    std::function<void(SystemEvent)> onEvent; // guarded by mu; empty once stopped

    void deliver(SystemEvent event) {
        std::lock_guard lock(mu);
        if (onEvent) onEvent(event);
    }
    void clear() {
        std::lock_guard lock(mu);
        onEvent = nullptr;
    }
};
using DeliveryRef = std::shared_ptr<WakeDelivery>;

} // namespace morvia::platform
