// The desktop bridge script: one fixed text that the web view runs in every
// top-level document before the page's own scripts (resources/bridge.js).
#pragma once

#include <string_view>

namespace morvia {

std::string_view desktopBridgeScript();

} // namespace morvia
