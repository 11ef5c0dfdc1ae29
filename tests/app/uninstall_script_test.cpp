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

TEST(UninstallScript, TenLinesWithSafePaths) {
    UninstallScriptInput in;
    in.processId = 4242;
    in.executablePath = "C:\\Apps\\100% Morvia\\Morvia Community.exe";
    in.executableName = "Morvia Community.exe";
    in.uninstallerPath = "C:\\Apps\\100% Morvia\\unins000.exe";
    in.scriptPath = "C:\\Temp\\morvia-uninstall-1.cmd";
    const std::string script = buildUninstallScript(in);

    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t crlf = script.find("\r\n"); crlf != std::string::npos; crlf = script.find("\r\n", start)) {
        lines.push_back(script.substr(start, crlf - start));
        start = crlf + 2;
    }
    EXPECT_EQ(start, script.size()) << "every line ends in CR LF";
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "@echo off");
    EXPECT_NE(lines[1].find("/v \"MorviaCommunity\" /f"), std::string::npos);
    EXPECT_NE(lines[3].find("\"PID eq 4242\""), std::string::npos);
    EXPECT_EQ(lines[4], "if not errorlevel 1 taskkill /PID 4242 /T /F >nul 2>&1");
    EXPECT_EQ(lines[6], "if exist \"C:\\Apps\\100%% Morvia\\Morvia Community.exe\" taskkill /IM \"Morvia Community.exe\" /F >nul 2>&1");
    EXPECT_EQ(lines[8], "\"C:\\Apps\\100%% Morvia\\unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    EXPECT_EQ(lines[9], "del \"C:\\Temp\\morvia-uninstall-1.cmd\"");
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
              "sleep 1\n"
              "if kill -0 4242 2>/dev/null; then kill -KILL 4242 2>/dev/null; fi\n"
              "sleep 1\n"
              "'/opt/Morvia'\\''s/morvia-uninstall' /VERYSILENT /SUPPRESSMSGBOXES /NORESTART >/dev/null 2>&1\n"
              "rm -f -- '/tmp/morvia-uninstall-1.sh'\n");
}

} // namespace
} // namespace morvia
