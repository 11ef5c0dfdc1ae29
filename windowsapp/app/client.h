// The client's parts, built and wired once by the composition root: the
// state the layers share (state/controller.h), the background runners, the
// wake signal, presence's state and the proxy's view of the state; the shell
// (shell/shell_window.h) is built over them. Start-up builds one and never
// releases it; tests build their own. Destroying it
// stops the runners first (joining their threads), so no task outlives
// what it reaches.
#pragma once

#include "app/proxy_link.h"
#include "core/task_runner.h"
#include "core/wake_signal.h"
#include "presence/presence.h"
#include "state/controller.h"

namespace morvia {

class DesktopClient {
public:
    DesktopClient() = default;
    ~DesktopClient();
    DesktopClient(const DesktopClient&) = delete;
    DesktopClient& operator=(const DesktopClient&) = delete;

    appController state;

    // Short background work of the client: the shell's (layout refreshes,
    // the tray's ready handler and items, the unseen badge), presence
    // pings, the session's recheck after a wake, the local server's exit
    // check, the updates' tray notices. The shutdown stops it, which joins
    // its thread, before the log is detached.
    TaskRunner tasks;
    // Questions to the user a page asks for (permissions), one at a time on
    // a thread of their own, so `tasks` go on while a box waits for the
    // user. Stopped and joined with `tasks`; a question still queued then is
    // dropped unasked (the web view denies what it never got an answer for).
    TaskRunner questions;

    // Who acts at once when the machine wakes or the network comes back:
    // the poll and the heartbeat, and whatever else must look again. A
    // subscriber only posts work (see core/wake_signal.h). Any thread.
    WakeSignal wakeEvents;

    PresenceState presence{state, tasks, wakeEvents};
    // Every session an answer carries asks presence for a throttled ping.
    ProxyLink proxyLink{state, [this] { triggerDesktopPresencePing(presence); }};

    // "Check now": the backoff's next attempt is due at once and every
    // subscriber of wakeEvents is told. Any thread; never blocks beyond the
    // subscribers' own short calls. The system's watchers call it on resume
    // and when the network comes back.
    void checkNow(WakeReason reason = WakeReason::asked);

    // Stops the runners: queued tasks are dropped, a running one is waited
    // for and the threads are joined. Any number of times; not from a task.
    void stopBackground();
};

} // namespace morvia
