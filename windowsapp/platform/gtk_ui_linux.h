// The GTK UI thread of the Linux client (Linux sources only). GTK is not
// thread-safe: the thread that first initialises it becomes the UI thread,
// and every other thread reaches GTK only through post() or invokeAndWait().
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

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

typedef struct _GtkWindow GtkWindow;

namespace morvia::platform::gtkwin {

// Makes `window` known to the window system (native_window.h): calls on it
// act only while it lives, and its close button and keyboard shortcuts go
// through the window procedure installed on it. UI thread.
void track(GtkWindow* window);

} // namespace morvia::platform::gtkui

typedef struct _GdkPixbuf GdkPixbuf;

namespace morvia::platform::gtkwin {

// The picture of an icon file for GTK: an ICO that wraps a PNG (the
// client's own style2.ico) is read through its PNG, which gdk-pixbuf's ICO
// loader refuses; anything else goes to gdk-pixbuf as it is. The caller owns
// the result. Error: the loader's message.
Result<GdkPixbuf*> loadIconPicture(const std::string& path);

} // namespace morvia::platform::gtkwin

namespace morvia::platform {

// The spell-checking dictionaries for the user's locale names (as
// g_get_language_names() gives them, null-terminated): plain names only, in
// order, without duplicates; "en_US" when none is left. Pure.
std::vector<std::string> spellingLanguages(const char* const* localeNames);

} // namespace morvia::platform
