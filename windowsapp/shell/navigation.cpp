#include "shell/navigation.h"

#include "communities/chooser.h"
#include "core/text.h"

namespace morvia {

namespace resources {
extern const std::string_view navigationScript;
} // namespace resources

std::string desktopNavigationScript(std::string_view path, bool skipWhenCurrent) {
    return fillTemplate(resources::navigationScript, {{"path", scriptStringLiteral(path)},
                                                      {"slotKey", scriptStringLiteral("browser_slot")},
                                                      {"skip", skipWhenCurrent ? "true" : "false"}});
}

std::string wrapDesktopScript(std::string_view script) { return "(() => { " + std::string(script) + " })();"; }

std::optional<NativeCommand> nativeCommandFor(uint32_t id) {
    using K = NativeCommand::Kind;
    switch (id) {
    case 2040: return NativeCommand{K::navigate, "/news"};
    case 2041: return NativeCommand{K::navigate, "/discover"};
    case 2042: return NativeCommand{K::navigate, "/market"};
    case 2043: return NativeCommand{K::navigate, "/calendar"};
    case 2044: return NativeCommand{K::navigate, "/tasks"};
    case 2045: return NativeCommand{K::navigate, "/discussions"};
    case 2046: return NativeCommand{K::navigate, "/shared-media"};
    case 2047: return NativeCommand{K::navigate, "/files"};
    case 2048: return NativeCommand{K::navigate, "/friends"};
    case 2049: return NativeCommand{K::navigate, "/profile"};
    case 2050: return NativeCommand{K::navigate, "/admin/news"};
    case 2051: return NativeCommand{K::navigate, "/admin"};
    case 2052:
        return NativeCommand{K::script, "document.querySelector('[data-modal-open=\"preferences-modal\"]')?.click();"};
    case 2053: return NativeCommand{K::script, "document.querySelector('[data-open-chat-launcher]')?.click();"};
    case 2054:
        return NativeCommand{K::script,
                             "fetch(\"/api/logout\", { method: \"POST\", credentials: \"same-origin\" })"
                             ".catch(() => null).then(() => window.location.assign(\"/login\"));"};
    case 2055: return NativeCommand{K::showWindow, {}};
    case 2056: return NativeCommand{K::hideWindow, {}};
    case 2057: return NativeCommand{K::script, "window.location.reload();"};
    case 2058: return NativeCommand{K::about, {}};
    default: return std::nullopt;
    }
}

} // namespace morvia
