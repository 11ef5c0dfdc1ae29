// Tells the client when the machine has woken from sleep or the network has
// come (back) up, so it can check the site at once instead of at its next
// timer.
//
// Linux: logind's PrepareForSleep(false) signal (org.freedesktop.login1.Manager
// on the system bus; MORVIA_LOGIN1_BUS=session listens on the session bus
// instead, where tests stand in for logind), and GIO's default
// GNetworkMonitor while it reports the network available: its
// "network-changed" signal, and the change of its "network-available" or
// "connectivity" property (the NetworkManager monitor reports a network
// coming back only so).
// Both are delivered on the GLib default main context, so the watcher must be
// started on the UI thread (the one that runs the GTK loop) and `onEvent`
// runs there.
// Windows: WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC or
// PBT_APMRESUMESUSPEND, received by a hidden top-level window of the
// watcher's own on the thread that starts it (that thread must run a
// message loop: the UI thread), and NotifyIpInterfaceChange (an IP interface
// added or changed; removals are not reported), whose callback runs on a
// system worker thread.
//
// `onEvent` must only post work or set a flag: it runs on the UI thread or on
// a system thread. After stop() returns it is not running and is never
// called again.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace morvia::platform {

enum class SystemEvent {
    resumed,          // the machine woke from sleep
    networkAvailable, // the network changed and is (or still is) available
};

class WakeWatcher {
public:
    virtual ~WakeWatcher() = default;
    // Ends the watching; any thread that may wait for a call of `onEvent` in
    // progress (never from inside `onEvent`). Any number of times.
    virtual void stop() = 0;
    // What could not be watched (no system bus, no network monitor): the
    // watcher still reports the rest.
    virtual const std::vector<Error>& unavailable() const = 0;
};

// Starts watching. Never fails as a whole: a source that cannot be watched
// is listed in unavailable(). Stopped when the last reference goes.
std::shared_ptr<WakeWatcher> startWakeWatcher(std::function<void(SystemEvent)> onEvent);

} // namespace morvia::platform
