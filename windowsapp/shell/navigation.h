// Scripts that act on the current page: the navigation script that keeps
// the page's browser session slot, and the wrapper every desktop script
// runs in.
#pragma once

#include <string>
#include <string_view>

namespace morvia {

// The script that navigates the page to `path` on the site, carrying the
// page's browser session slot as "browser_slot"; with
// WhenAlreadyThere::skip it does nothing when the page already shows that
// address. Runs inside wrapDesktopScript's function (it may `return`).
enum class WhenAlreadyThere { navigate, skip };
std::string desktopNavigationScript(std::string_view path, WhenAlreadyThere whenAlreadyThere);

// "(() => { <script> })();": how every desktop script runs in the page.
std::string wrapDesktopScript(std::string_view script);

} // namespace morvia
