// Desktop notifications through the session's notification service
// (org.freedesktop.Notifications over D-Bus), for the tray (Linux sources
// only).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform::desktopnotify {

// Shows a notification from "Morvia Community" with `iconPath` as its
// picture. `onClick` runs on the UI thread when the user clicks it (its
// default action) and must only queue work. Any thread; waits at most a few
// seconds for the service. Error: no service, or it refused.
// The summary and body as the service is given them. Servers may read
// simple markup in either (the protocol allows it in the body; several
// servers apply it to the summary too), so both are escaped: a community or
// person's name can neither format nor link anything, and an "&" that is
// not markup cannot make the server drop the text. Text that is not UTF-8
// has U+FFFD in place of its bad bytes.
struct NotificationTexts {
    std::string summary;
    std::string body;
};
NotificationTexts notificationTexts(std::string_view title, std::string_view body);

Status show(const std::string& title, const std::string& body, const std::string& iconPath,
            std::function<void()> onClick);

} // namespace morvia::platform::desktopnotify
