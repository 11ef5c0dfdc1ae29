// The deferred uninstall script for Windows: waits for the client to end,
// makes sure it has, runs the installer's uninstaller silently and deletes
// itself. Paths are put in double quotes with every "%" doubled, so no
// character of a path can expand or break the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvia {

struct UninstallScriptInput {
    std::string runValueName = "MorviaCommunity";
    int64_t processId = 0;
    std::string executablePath; // may be empty
    std::string executableName; // may be empty
    std::string uninstallerPath;
    std::string scriptPath;
};

// The ten lines of the script, each ended by CR LF, as UTF-8 text; cmd.exe
// reads batch files in the console code page, so the Windows launcher
// converts it (toOemCodePage) before writing.
std::string buildUninstallScript(const UninstallScriptInput& input);

// A path as a double-quoted batch-file argument.
std::string batchQuote(std::string_view path);

// The Linux counterpart, for /bin/sh: waits about a second, ends the client
// if it still runs (its process only: a name match could hit unrelated
// programs), waits again, runs the uninstaller with the same three
// arguments and deletes itself. Every path is single-quoted.
std::string buildUninstallShellScript(const UninstallScriptInput& input);
// `text` as one single-quoted shell word.
std::string shellQuote(std::string_view text);

} // namespace morvia
