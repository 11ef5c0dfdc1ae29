#include "shell/navigation.h"

#include "base/text.h"
#include "core/escape.h"
#include "resources/resources.h"

namespace morvia {

std::string desktopNavigationScript(std::string_view path, WhenAlreadyThere whenAlreadyThere) {
    return fillTemplate(resources::navigationScript, {{"path", scriptStringLiteral(path)},
                                                      {"slotKey", scriptStringLiteral("browser_slot")},
                                                      {"skip", whenAlreadyThere == WhenAlreadyThere::skip ? "true" : "false"}});
}

std::string wrapDesktopScript(std::string_view script) { return "(() => { " + std::string(script) + " })();"; }

} // namespace morvia
