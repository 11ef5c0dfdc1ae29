// The shell's window as the incoming-request poll sees it, and the title of
// a request's notification. ShellWindow's own window methods are declared
// in shell_window.h (defined in window.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morvia {

class IncomingRequestWindow;
class ShellWindow;

// The incoming-request poll's view of the window: needsIncomingReveal,
// revealIncomingChat and announceIncoming of `shell`, which must outlive it.
std::shared_ptr<IncomingRequestWindow> incomingRequestWindowOf(ShellWindow& shell);

// The title of an incoming request's notification: "Chat", "Audio call",
// "Video call", "Screen share", else "Incoming request".
std::string incomingKindTitle(std::string_view kind);

} // namespace morvia
