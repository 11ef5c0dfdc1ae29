// Running a script with the system's command interpreter, detached from the
// client: cmd.exe on Windows, /bin/sh on Linux. Used to hand over to the
// uninstaller after the client has ended.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace morvia::platform {

enum class ScriptLanguage { windowsCommand, posixShell };

// The interpreter's language and the script file extension it expects
// ("cmd" or "sh").
ScriptLanguage nativeScriptLanguage();
std::string_view nativeScriptExtension();

// The installer's uninstaller file name: "unins000.exe" on Windows,
// "morvia-uninstall" on Linux.
std::string_view uninstallerFileName();

// Writes `text` (UTF-8) to `script` (0600) and starts the interpreter on it
// with the client's environment, in the temporary folder, without waiting
// (hidden window on Windows). Windows writes the console code page, the
// encoding cmd.exe reads batch files in, and fails when a character has no
// form there rather than running different commands.
Status startDetachedScript(const std::filesystem::path& script, std::string_view text);

} // namespace morvia::platform
