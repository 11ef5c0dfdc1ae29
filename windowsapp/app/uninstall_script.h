// The deferred uninstall script: waits for the client to end, runs the
// installer's uninstaller silently and deletes itself. It ends no process:
// the client quits by itself once the script has started, and a process
// picked by its PID or image name could be an unrelated program (PIDs are
// reused once their first owner is gone). A client that outlives the wait
// is met by the uninstaller, which then refuses to run (exit code 3,
// nothing removed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvia {

// How long the client is waited for, in seconds.
inline constexpr int kUninstallWaitSeconds = 60;

struct UninstallScriptInput {
    std::string runValueName = "MorviaCommunity";
    int64_t processId = 0; // the client's: the Linux script waits for it
    std::string uninstallerPath;
    std::string scriptPath;
};

// The Windows script for cmd.exe, each line ended by CR LF, as UTF-8 text.
// The uninstaller does the waiting (/WAITFORCLIENT=<seconds>): it waits
// for the client's single-instance mutex, which the client holds until it
// has ended, so no process list is read and no PID matched (tasklist is
// also missing its listing under Wine). Paths are put in double quotes with
// every "%" doubled, so no character of a path can expand or break the
// line. cmd.exe reads batch files in the console code page, so the Windows
// launcher converts it (toOemCodePage) before writing.
std::string buildUninstallScript(const UninstallScriptInput& input);

// A path as a double-quoted batch-file argument.
std::string batchQuote(std::string_view path);

// The Linux counterpart, for /bin/sh: waits while the client's PID is
// alive (kill -0, which sends nothing), runs the uninstaller with the same
// three arguments and deletes itself. Every path is single-quoted.
std::string buildUninstallShellScript(const UninstallScriptInput& input);
// `text` as one single-quoted shell word.
std::string shellQuote(std::string_view text);

} // namespace morvia
