// Where the window's page may go. The page lives on the loopback proxy's
// origin; every other web or mail address leaves the client for the user's
// default program, and anything else (javascript:, data:, file:, custom
// schemes) goes nowhere.
#pragma once

#include <string>
#include <string_view>

namespace morvia {

enum class NavigationVerdict { stay, openInBrowser, refuse };

// For a navigation of the window's page, or a new window it asks for, to
// `url`, in a client whose proxy is at `proxyURL` ("http://127.0.0.1:port").
// Pure; any thread.
NavigationVerdict classifyNavigation(std::string_view url, std::string_view proxyURL);

// What the log may say about `url`: its scheme and host, never its path or
// query (those may carry tokens).
std::string describeAddressForLog(std::string_view url);

} // namespace morvia
