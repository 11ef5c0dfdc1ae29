// Handing over to the installer's uninstaller: the tray's uninstall entry
// asks, starts a deferred script that outlives the client, then removes the
// start-at-sign-in entry and the settings and ends the client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <functional>

#include "base/error.h"

namespace morvia {

class appController;
class ShellWindow;


// Writes the deferred script (0600) to the temporary folder as
// "morvia-uninstall-<ns>.cmd" (".sh" on Linux) and starts it without
// waiting: `cmd.exe /C script` with its window hidden, or `/bin/sh script`.
// The script waits for `processId` to end before it runs `uninstaller`.
Status launchDeferredUninstaller(const std::filesystem::path& uninstaller, int64_t processId);

// The uninstaller next to the running executable; an error naming the
// executable when there is none.
Result<std::filesystem::path> findUninstallerPath();

// What the uninstall flow acts through; real() gives the system's own.
struct UninstallFacilities {
    std::function<bool(uintptr_t owner, std::string_view title, std::string_view message)> confirm;
    std::function<void(uintptr_t owner, std::string_view title, std::string_view message)> inform;
    std::function<void()> removeStartupRegistration;
    std::function<Result<std::filesystem::path>()> findUninstaller;
    // Starts the deferred uninstaller for this executable and process.
    std::function<Status(const std::filesystem::path& uninstaller)> launch;

    static UninstallFacilities real();
};

// The tray's uninstall entry, on the background tasks: asks, finds and
// starts the uninstaller, and only then removes the start-at-sign-in entry,
// retires the settings and ends the client. When there is no uninstaller or
// it cannot be started, the user is told and nothing is removed; the client
// keeps running. Does nothing once the client is quitting, also when the
// quit came while the question was open. The boxes belong to `shell`'s
// window, and the client ends through `shell`.
void runUninstallFlow(appController& controller, ShellWindow& shell, const UninstallFacilities& facilities);

} // namespace morvia
