#include "shell/bridge.h"

#include "resources/resources.h"

namespace morvia {

std::string_view desktopBridgeScript() { return resources::bridgeScript; }

} // namespace morvia
