// The window side of the shell that is not a controller method.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morvia {

class appController;
class IncomingRequestWindow;

// The incoming-request poll's view of the window: needsIncomingReveal and
// revealIncomingChat of `controller`, which must outlive it.
std::shared_ptr<IncomingRequestWindow> incomingRequestWindowOf(appController& controller);

// The title of an incoming request's notification: "Chat", "Audio call",
// "Video call", "Screen share", else "Incoming request".
std::string incomingKindTitle(std::string_view kind);

} // namespace morvia
