// The GTK UI thread of the Linux client (Linux sources only). GTK is not
// thread-safe: the thread that first initialises it becomes the UI thread,
// and every other thread reaches GTK only through post() or invokeAndWait().
#pragma once

#include <functional>

namespace morvia::platform::gtkui {

// Initialises GTK once; the first caller's thread becomes the UI thread.
// False when there is no display (or GTK was initialised on another thread).
bool ensureInitialised();
bool isUiThread();

// Queues `task` for the UI loop (also when called on the UI thread: it runs
// at the loop's next iteration, never inline). False, and nothing queued,
// when GTK is not initialised or the UI has closed; a task still queued when
// the UI closes never runs.
bool post(std::function<void()> task);

// Runs `task` on the UI thread and waits for it; on the UI thread it runs at
// once. False when it did not run (no GTK, or the UI closed first).
bool invokeAndWait(const std::function<void()>& task);

// The UI loop has ended for good: waiting callers are released, queued and
// later tasks are dropped. Work done on the UI thread itself still runs.
void markClosed();

} // namespace morvia::platform::gtkui
