// Keyboard shortcuts of the Linux window for the native command identifiers
// (the Windows window receives the same identifiers as WM_COMMAND). The
// accelerators use GTK's accelerator syntax; README.md lists them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvia {

struct DesktopShortcut {
    std::string_view accelerator;
    uint32_t command;
    std::string_view label;
};

inline constexpr std::array<DesktopShortcut, 19> kDesktopShortcuts{{
    {"<Alt>1", 2040, "News"},
    {"<Alt>2", 2041, "Discover"},
    {"<Alt>3", 2042, "Market"},
    {"<Alt>4", 2043, "Calendar"},
    {"<Alt>5", 2044, "Tasks"},
    {"<Alt>6", 2045, "Discussions"},
    {"<Alt>7", 2046, "Shared media"},
    {"<Alt>8", 2047, "Files"},
    {"<Alt>9", 2048, "Friends"},
    {"<Alt>0", 2049, "Profile"},
    {"<Control><Alt>n", 2050, "Admin news"},
    {"<Control><Alt>a", 2051, "Admin"},
    {"<Control>comma", 2052, "Preferences"},
    {"<Control><Shift>m", 2053, "Chat"},
    {"<Control><Shift>l", 2054, "Sign out"},
    {"<Control>w", 2056, "Hide to the tray"},
    {"<Control>r", 2057, "Reload"},
    {"F5", 2057, "Reload"},
    {"F1", 2058, "About"},
}};

} // namespace morvia
