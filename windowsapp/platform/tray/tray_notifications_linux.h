// Desktop notifications through the session's notification service
// (org.freedesktop.Notifications over D-Bus), for the tray (Linux sources
// only).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace morvia::platform::desktopnotify {

// Shows a notification from "Morvia Community" with `iconPath` as its
// picture. `onClick` runs on the UI thread when the user clicks it (its
// default action) and must only queue work. Any thread; waits at most a few
// seconds for the service. Error: no service, or it refused.
Status show(const std::string& title, const std::string& body, const std::string& iconPath,
            std::function<void()> onClick);

} // namespace morvia::platform::desktopnotify
