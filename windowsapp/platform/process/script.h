// Running a script with the system's command interpreter, detached from the
// client: cmd.exe on Windows, /bin/sh on Linux. Used to hand over to the
// uninstaller after the client has ended.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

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
// with the client's environment, without waiting. Linux: /bin/sh in the
// temporary folder. Windows: cmd.exe, hidden, in the script's folder and
// given only the script's file name, so no folder name (& ( ) ^ % !) can
// change what it runs; a file name cmd cannot be given safely is an error,
// before anything is written. Windows writes the console code page, the
// encoding cmd.exe reads batch files in, and fails when a character has no
// form there rather than running different commands.
Status startDetachedScript(const std::filesystem::path& script, std::string_view text);

} // namespace morvia::platform
