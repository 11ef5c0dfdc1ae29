#include "shell/bridge.h"

namespace morvia {

namespace resources {
extern const std::string_view bridgeScript;
} // namespace resources

std::string_view desktopBridgeScript() { return resources::bridgeScript; }

} // namespace morvia
