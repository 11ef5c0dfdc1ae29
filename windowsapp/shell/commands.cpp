#include "shell/commands.h"

#include <vector>

#include "resources/resources.h"

namespace morvia {

std::span<const DesktopCommand> desktopCommands() {
    using K = NativeCommand::Kind;
    static const std::vector<DesktopCommand> table{
        {2040, {"<Alt>1"}, "News", {K::navigate, "/news"}},
        {2041, {"<Alt>2"}, "Discover", {K::navigate, "/discover"}},
        {2042, {"<Alt>3"}, "Market", {K::navigate, "/market"}},
        {2043, {"<Alt>4"}, "Calendar", {K::navigate, "/calendar"}},
        {2044, {"<Alt>5"}, "Tasks", {K::navigate, "/tasks"}},
        {2045, {"<Alt>6"}, "Discussions", {K::navigate, "/discussions"}},
        {2046, {"<Alt>7"}, "Shared media", {K::navigate, "/shared-media"}},
        {2047, {"<Alt>8"}, "Files", {K::navigate, "/files"}},
        {2048, {"<Alt>9"}, "Friends", {K::navigate, "/friends"}},
        {2049, {"<Alt>0"}, "Profile", {K::navigate, "/profile"}},
        {2050, {"<Control><Alt>n"}, "Admin news", {K::navigate, "/admin/news"}},
        {2051, {"<Control><Alt>a"}, "Admin", {K::navigate, "/admin"}},
        {2052, {"<Control>comma"}, "Preferences", {K::script, resources::openPreferencesScript}},
        {2053, {"<Control><Shift>m"}, "Chat", {K::script, resources::openChatScript}},
        {2054, {"<Control><Shift>l"}, "Sign out", {K::script, resources::signOutScript}},
        {2055, {}, "Show the window", {K::showWindow, {}}},
        {2056, {"<Control>w"}, "Hide to the tray", {K::hideWindow, {}}},
        {2057, {"<Control>r", "F5"}, "Reload", {K::script, resources::reloadScript}},
        {2058, {"F1"}, "About", {K::about, {}}},
        // "<Control><Shift>plus": Ctrl and the "+" of a US keyboard's "=" key.
        {2059, {"<Control>equal", "<Control><Shift>plus"}, "Zoom in", {K::zoomIn, {}}},
        {2060, {"<Control>minus"}, "Zoom out", {K::zoomOut, {}}},
        {2061, {"<Control>0"}, "Actual size", {K::zoomReset, {}}},
        {2062, {"<Control>f"}, "Find in page", {K::find, {}}},
    };
    return table;
}

std::optional<NativeCommand> nativeCommandFor(uint32_t id) {
    for (const auto& command : desktopCommands()) {
        if (command.id == id) return command.action;
    }
    return std::nullopt;
}

} // namespace morvia
