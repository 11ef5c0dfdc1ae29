// Hands an address to the user's default handler for it (their browser, their
// mail program): the desktop's URI launcher on Linux (GIO), ShellExecuteW on
// Windows. The caller decides which addresses may leave the client; this
// only carries them out. Any thread; does not wait for the handler.
#pragma once

#include <string>

#include "core/error.h"

namespace morvia::platform {

// Error: the handler could not be started, with the system's reason.
Status openExternally(const std::string& url);

} // namespace morvia::platform
