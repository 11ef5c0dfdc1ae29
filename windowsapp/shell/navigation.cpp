#include "shell/navigation.h"

#include "core/escape.h"
#include "core/text.h"
#include "resources/resources.h"

namespace morvia {

std::string desktopNavigationScript(std::string_view path, bool skipWhenCurrent) {
    return fillTemplate(resources::navigationScript, {{"path", scriptStringLiteral(path)},
                                                      {"slotKey", scriptStringLiteral("browser_slot")},
                                                      {"skip", skipWhenCurrent ? "true" : "false"}});
}

std::string wrapDesktopScript(std::string_view script) { return "(() => { " + std::string(script) + " })();"; }

} // namespace morvia
