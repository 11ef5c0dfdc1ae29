// Where the client keeps things: per-user configuration, temporary files, and
// where its own executable lives. Each call reads the environment afresh.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform {

// Paths are carried as UTF-8 text across the portable code; these convert at
// the boundary (std::filesystem::path uses UTF-16 on Windows).
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& path);

// The per-user roaming configuration directory: %AppData% on Windows;
// $XDG_CONFIG_HOME, else $HOME/.config, on Linux. An error when the
// variables that name it are empty.
Result<std::filesystem::path> roamingAppDataDir();

// The per-user folder for machine-local state: %LocalAppData% on Windows;
// $XDG_STATE_HOME, else $HOME/.local/state, on Linux. An error when the
// variables that name it are empty (or, on Linux, relative).
Result<std::filesystem::path> localStateDir();

// The directory for temporary files (GetTempPathW; $TMPDIR or /tmp).
std::filesystem::path tempDir();

// Full path of the running executable.
Result<std::filesystem::path> executablePath();

// Environment access in UTF-8. Windows uses the process environment block
// (not the C runtime's copy), so child processes see what setEnv sets.
std::string getEnv(const char* name);
void setEnv(const char* name, std::string_view value);
void unsetEnv(const char* name);

} // namespace morvia::platform
