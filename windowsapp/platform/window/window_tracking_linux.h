// Windows the Linux window system (native_window.h) knows of (Linux
// sources only). Implemented in native_window_linux.cpp.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace morvia::platform::gtkwin {

// Makes `window` known to the window system (native_window.h): calls on it
// act only while it lives, and its close button, keyboard shortcuts and
// focus reach the events set on it (setWindowEvents). UI thread.
void track(GtkWindow* window);

} // namespace morvia::platform::gtkwin
