#include <gtest/gtest.h>

#include <thread>

#include "app/uninstall_script.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/process/script.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

// The Windows script ends no process (taskkill by PID could hit a reused
// number, by image name any copy of the program): the uninstaller waits for
// the client itself.
TEST(UninstallScript, WindowsScriptLeavesTheWaitToTheUninstallerAndEndsNothing) {
    UninstallScriptInput in;
    in.processId = 4242;
    in.uninstallerPath = "C:\\Apps\\100% Morvia\\unins000.exe";
    in.scriptPath = "C:\\Temp\\morvia-uninstall-1.cmd";
    const std::string script = buildUninstallScript(in);
    EXPECT_EQ(script.find("taskkill"), std::string::npos) << script;
    EXPECT_EQ(script,
              "@echo off\r\n"
              "reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" /v \"MorviaCommunity\" /f >nul 2>&1\r\n"
              "\"C:\\Apps\\100%% Morvia\\unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /WAITFORCLIENT=60\r\n"
              "del \"C:\\Temp\\morvia-uninstall-1.cmd\"\r\n");
    EXPECT_EQ(batchQuote("a\"b%c"), "\"ab%%c\"");
}

// The Linux script: every path one single-quoted word, so quotes, "$",
// backquotes and blanks in a path stay literal.
TEST(UninstallScript, ShellScriptQuotesPaths) {
    EXPECT_EQ(shellQuote("/opt/it's $HOME `x`"), "'/opt/it'\\''s $HOME `x`'");
    UninstallScriptInput in;
    in.processId = 4242;
    in.uninstallerPath = "/opt/Morvia's/morvia-uninstall";
    in.scriptPath = "/tmp/morvia-uninstall-1.sh";
    const std::string script = buildUninstallShellScript(in);
    EXPECT_EQ(script,
              "#!/bin/sh\n"
              "waited=0\n"
              "while kill -0 4242 2>/dev/null && [ \"$waited\" -lt 60 ]; do sleep 1; waited=$((waited + 1)); done\n"
              "'/opt/Morvia'\\''s/morvia-uninstall' /VERYSILENT /SUPPRESSMSGBOXES /NORESTART >/dev/null 2>&1\n"
              "rm -f -- '/tmp/morvia-uninstall-1.sh'\n");
}

} // namespace
} // namespace morvia
