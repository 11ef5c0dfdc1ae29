// The desktop additions to every HTML page the proxy forwards: a style
// element that turns the site's header into a fixed sidebar, and a script
// that adds a "Change community" panel to the site's preferences dialog.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace morvia::proxy {

inline constexpr std::string_view kShellStyleMarker = "morvia-desktop-shell-server-style";

// The constant elements (1,301 and 1,550 bytes).
std::string_view desktopShellStyle();
std::string_view desktopShellScript();

// Whether a response with this Content-Type is HTML (trimmed, any case).
bool isHtmlContentType(std::string_view contentType);

// The body with the style before the first "</head>" (else at the start) and
// the script before the first "</body>" (else at the end); unchanged when it
// already carries the marker.
std::string injectDesktopShellMarkup(std::string_view body);

// The same page as the pieces that, written in order, make it up: views of
// `body` around the two elements (some may be empty). Nothing is copied, so
// a page can go out in one gathered write from the buffer it was read into;
// the views live as long as `body` does.
std::array<std::string_view, 5> desktopShellMarkupPieces(std::string_view body);

} // namespace morvia::proxy
