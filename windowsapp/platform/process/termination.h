// Requests to end the process from outside: SIGTERM and SIGINT on Linux;
// on Windows the console's close, log-off and shut-down events (a window's
// end-of-session message is the web view host's, webview.h
// setSessionEndHandler).
#pragma once

#include <functional>

namespace morvia::platform {

// Calls `handler` for every such request, on a thread of the facility's own
// (never inside a signal handler), for the rest of the process, whatever
// the main thread is doing (a start-up wait, a modal box, the UI loop):
// `handler` must be thread-safe and return quickly. Call once.
void onTerminationRequest(std::function<void()> handler);

} // namespace morvia::platform
