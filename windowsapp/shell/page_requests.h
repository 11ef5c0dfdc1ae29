// The words of a permission question: what a kind is called and the
// question naming the origin. Deciding a page's permissions and
// notifications is ShellWindow's (shell_window.h, page_requests.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace morvia {

// What the question box says for a permission the user is asked about
// ("camera and microphone", "location"...); nothing for the kinds never
// asked (notifications are decided by origin; unknown kinds are refused).
std::optional<std::string> permissionDescription(platform::Permission permission);

// The question: names the page's origin and what it wants.
std::string permissionQuestion(std::string_view origin, std::string_view what);

} // namespace morvia
