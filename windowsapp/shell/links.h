// Where the window's page may go. The page lives on the loopback proxy's
// origin; every other web or mail address leaves the client for the user's
// default program, and anything else (javascript:, data:, file:, custom
// schemes) goes nowhere. Also what the page's requests may reach, and how
// an address is named in the log.
#pragma once

#include <string>
#include <string_view>

#include "communities/tenant.h"
#include "platform/webview/webview.h"

namespace morvia {

enum class NavigationVerdict { stay, openInBrowser, refuse };

// For a navigation of the window's page, or a new window it asks for, to
// `url`, in a client whose proxy is at `proxyURL` ("http://127.0.0.1:port").
// Pure; any thread.
NavigationVerdict classifyNavigation(std::string_view url, std::string_view proxyURL);

// Where the pages may send requests: the proxy at `proxyURL`, and of local
// addresses only the site's own hosts (`upstreamAddress`'s host and port,
// the public site's host on `site` and every community's sub-domain),
// wherever they resolve. Pure; any thread.
platform::PageReach pageReachFor(std::string_view proxyURL, std::string_view upstreamAddress,
                                 const SiteAddress& site);

// What the log may say about `url`: its scheme and host, never its path or
// query (those may carry tokens).
std::string describeAddressForLog(std::string_view url);

} // namespace morvia
