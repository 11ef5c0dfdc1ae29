// Handing over to the installer's uninstaller: the tray's uninstall entry
// asks, removes the start-at-sign-in entry and the settings, starts a
// deferred script that outlives the client, and ends the client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace morvia {

// "unins000.exe" on Windows; "morvia-uninstall" on Linux. Next to the
// executable.
extern const std::string_view kUninstallerFileName;

// Writes the deferred script (0600) to the temporary folder as
// "morvia-uninstall-<ns>.cmd" (".sh" on Linux) and starts it without
// waiting: `cmd.exe /C script` with its window hidden, or `/bin/sh script`.
Status launchDeferredUninstaller(const std::filesystem::path& uninstaller, const std::filesystem::path& executable,
                                 int64_t processId);

} // namespace morvia
