// Starting hidden in the tray at sign-in: at every start the entry is
// written, corrected or (turned off from the tray) removed as the user's
// choice says; the tray's item applies a change at once, and the uninstall
// flow removes it. Both log their outcome and never fail the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvia {

class appController;

// `executable` defaults to the running program. A development build
// (platform::isDevelopmentBuild) leaves the entry alone.
void ensureStartupRegistration(const appController& controller,
                               std::optional<std::filesystem::path> executable = std::nullopt);
void removeStartupRegistration();

} // namespace morvia
