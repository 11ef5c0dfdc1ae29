// Starting hidden in the tray at sign-in: the entry is written (or
// corrected) at every start and removed by the uninstall flow. Both log
// their outcome and never fail the caller.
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
