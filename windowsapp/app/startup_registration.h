// Starting hidden in the tray at sign-in: the entry is written (or
// corrected) at every start and removed by the uninstall flow. Both log
// their outcome and never fail the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvia {

class appController;

// True when `executable` lies inside a CMake build tree (a folder above it
// holds CMakeCache.txt): a development run, which leaves the entry alone.
bool isDevelopmentBuild(const std::filesystem::path& executable);

// `executable` defaults to the running program.
void ensureStartupRegistration(const appController& controller,
                               std::optional<std::filesystem::path> executable = std::nullopt);
void removeStartupRegistration();

} // namespace morvia
