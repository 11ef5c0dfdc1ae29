// The client's ways of acting on the current page: the native command
// table and the navigation script that keeps the page's browser session slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvia {

// The script that navigates the page to `path` on the site, carrying the
// page's browser session slot as "browser_slot"; with `skipWhenCurrent` it
// does nothing when the page already shows that address. Runs inside
// wrapDesktopScript's function (it may `return`).
std::string desktopNavigationScript(std::string_view path, bool skipWhenCurrent);

// "(() => { <script> })();": how every desktop script runs in the page.
std::string wrapDesktopScript(std::string_view script);

struct NativeCommand {
    enum class Kind { navigate, script, showWindow, hideWindow, about };
    Kind kind;
    std::string text; // the path to open, or the script to run
};

// The action of a command identifier (2040 to 2058), nothing otherwise.
std::optional<NativeCommand> nativeCommandFor(uint32_t id);

inline constexpr std::string_view kAboutTitle = "About Morvia Community";
inline constexpr std::string_view kAboutText =
    "Morvia Community\n\nDesktop app with native Windows menus, tray support, and the current website experience "
    "packaged locally.";

} // namespace morvia
