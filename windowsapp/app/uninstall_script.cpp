/*
 * Builds the text of the deferred uninstall scripts, one for cmd and one for sh, without touching
 * the disk. Both run the uninstaller silently and then delete themselves. The sh script polls for
 * the client's exit itself, while the batch script passes the wait limit to the uninstaller.
 */
#include "app/uninstall_script.h"

#include <fmt/format.h>

namespace morvia {

std::string batchQuote(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '%') out += '%'; // "%%" is a literal percent sign in a script
        if (c == '"') continue;   // cannot occur in a Windows path; never let it end the quotes
        out += c;
    }
    return out + "\"";
}

std::string buildUninstallScript(const UninstallScriptInput& in) {
    // The script deletes itself last because cmd reads a batch file from disk as it runs.
    const std::string lines[] = {
        "@echo off",
        fmt::format("reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" /v {} /f >nul 2>&1",
                    batchQuote(in.runValueName)),
        fmt::format("{} /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /WAITFORCLIENT={}", batchQuote(in.uninstallerPath),
                    kUninstallWaitSeconds),
        fmt::format("del {}", batchQuote(in.scriptPath)),
    };
    std::string out;
    for (const auto& line : lines) out += line + "\r\n";
    return out;
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''"; // close, an escaped quote, reopen
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string buildUninstallShellScript(const UninstallScriptInput& in) {
    // kill -0 sends no signal and only tests whether the process exists. The uninstaller runs once
    // that test fails or the wait limit is reached.
    const std::string lines[] = {
        "#!/bin/sh",
        "waited=0",
        fmt::format("while kill -0 {} 2>/dev/null && [ \"$waited\" -lt {} ]; do sleep 1; waited=$((waited + 1)); done",
                    in.processId, kUninstallWaitSeconds),
        fmt::format("{} /VERYSILENT /SUPPRESSMSGBOXES /NORESTART >/dev/null 2>&1", shellQuote(in.uninstallerPath)),
        fmt::format("rm -f -- {}", shellQuote(in.scriptPath)),
    };
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

} // namespace morvia
