// The client's native commands: one table of identifier, keyboard keys,
// label and action. The window's keyboard shortcuts (handed to the window
// system), the WM_COMMAND handling and README's list of shortcuts all come
// from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morvia {

struct NativeCommand {
    enum class Kind { navigate, script, showWindow, hideWindow, about, zoomIn, zoomOut, zoomReset, find };
    Kind kind;
    std::string_view text; // the path to open, or the script to run
};

struct DesktopCommand {
    uint32_t id;
    // Key combinations in GTK accelerator syntax ("<Control>w", "F5"); empty
    // entries mean none.
    std::array<std::string_view, 2> keys;
    std::string_view label;
    NativeCommand action;
};

// Every command, identifiers 2040 to 2062 in order. Built on first use
// (the scripts are resource files); thread-safe.
std::span<const DesktopCommand> desktopCommands();

// The action of a command identifier, nothing for any other number.
std::optional<NativeCommand> nativeCommandFor(uint32_t id);

inline constexpr std::string_view kAboutTitle = "About Morvia Community";
inline constexpr std::string_view kAboutText =
    "Morvia Community\n\nDesktop app with native Windows menus, tray support, and the current website experience "
    "packaged locally.";

} // namespace morvia
