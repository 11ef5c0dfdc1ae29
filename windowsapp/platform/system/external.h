// Hands an address to the user's default handler for it (their browser, their
// mail program): the desktop's URI launcher on Linux (GIO), ShellExecuteW on
// Windows. The caller decides which addresses may leave the client; this
// only carries them out. Any thread; does not wait for the handler.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace morvia::platform {

// Error: the handler could not be started, with the system's reason.
Status openExternally(const std::string& url);

// Opens `folder` in the user's file manager (never a file in it, so nothing
// is run). Error: no handler could be started.
Status showFolder(const std::filesystem::path& folder);

// The user's Downloads folder: XDG_DOWNLOAD_DIR (user-dirs.dirs) on Linux,
// else ~/Downloads; the Downloads known folder on Windows. Not created.
Result<std::filesystem::path> downloadsFolder();

} // namespace morvia::platform
