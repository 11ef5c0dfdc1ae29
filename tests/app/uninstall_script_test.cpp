#include <gtest/gtest.h>

#include <thread>

#include "app/uninstall_script.h"
#include "platform/script.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/test_support.h"
#ifdef _WIN32
#include "platform/win_text.h"
#endif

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

#ifdef _WIN32
// Wine's cmd runs the script against a stand-in uninstaller (the test
// child) in a folder whose name would expand if "%" were not escaped and
// that holds a non-ASCII letter.
TEST(UninstallScript, RunsUnderCmd) {
    test::TempDir dir;
    // Built from UTF-8 explicitly: a narrow path literal would go through the
    // ANSI code page, which depends on the machine's locale.
    const fs::path folder = dir.path() / platform::pathFromUtf8("100%PATH% f\xc3\xb6lder");
    fs::create_directories(folder);
    fs::copy_file(test::testChildPath(), folder / "unins000.exe");
    const fs::path scriptPath = dir / "morvia-uninstall-1.cmd";

    // The "client" the script must end.
    platform::ProcessOptions client;
    client.program = test::testChildPath();
    client.environment = platform::environmentEntries();
    client.environment.push_back("MORVIA_CHILD_MODE=serve");
    client.environment.push_back("PELLMAR_HOST=127.0.0.1");
    client.environment.push_back("PELLMAR_PORT=0");
    auto started = platform::startProcess(client);
    ASSERT_TRUE(started) << started.error().message();
    auto running = *started;
    // Wine's tasklist lists nothing, so under Wine lines 4 and 5 of the
    // script find no process to end; the stand-in client is ended here, also
    // when an assertion below stops the test early.
    struct EndClient {
        std::shared_ptr<platform::Process> process;
        ~EndClient() {
            process->terminate();
            (void)process->wait();
        }
    } endClient{running};

    UninstallScriptInput in;
    in.processId = running->pid();
    in.uninstallerPath = platform::pathToUtf8(folder / "unins000.exe");
    in.scriptPath = platform::pathToUtf8(scriptPath);
    // As the launcher writes it: in the console code page.
    const auto encoded = platform::toOemCodePage(buildUninstallScript(in));
    ASSERT_TRUE(encoded.has_value()) << "the path is not in the console code page";
    test::writeText(scriptPath, *encoded);

    auto opened = platform::openAppendFile(dir / "out.txt");
    ASSERT_TRUE(opened) << opened.error().message();
    auto out = *opened;
    platform::ProcessOptions cmd;
    cmd.program = "C:\\windows\\system32\\cmd.exe";
    cmd.args = {"/C", platform::pathToUtf8(scriptPath)};
    cmd.environment = platform::environmentEntries();
    cmd.environment.push_back("MORVIA_CHILD_MODE=print");
    cmd.outputHandle = out->nativeHandle();
    cmd.hideWindow = true;
    auto shell = platform::startProcess(cmd);
    ASSERT_TRUE(shell) << shell.error().message();
    (void)(*shell)->wait();

    const std::string text = test::readText(dir / "out.txt");
    EXPECT_NE(text.find("arg=/VERYSILENT\narg=/SUPPRESSMSGBOXES\narg=/NORESTART\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(scriptPath)) << "the script deletes itself";
}

// The hand-off itself: whatever the temporary folder is called (& ( ) ^ %
// !), cmd.exe runs the script and nothing else; a script name cmd cannot be
// given safely is refused before anything is written or started.
TEST(UninstallScript, TheHandOffRunsTheScriptWhateverTheFolderIsCalled) {
    test::TempDir dir;
    for (const char* name : {"a&b (c) ^d", "x & y", "100%PATH%!z!"}) {
        SCOPED_TRACE(name);
        const fs::path folder = dir.path() / platform::pathFromUtf8(name);
        fs::create_directories(folder);
        const fs::path marker = folder / "ran.txt";
        const std::string script = "@echo off\r\necho ran> " + batchQuote(platform::pathToUtf8(marker)) + "\r\n";
        ASSERT_TRUE(platform::startDetachedScript(folder / "hand-off.cmd", script));
        for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(test::readText(marker), "ran\r\n");
    }
    const fs::path refused = dir / "50%.cmd";
    EXPECT_FALSE(platform::startDetachedScript(refused, "@echo off\r\n"));
    EXPECT_FALSE(fs::exists(refused));
}
#endif

} // namespace
} // namespace morvia
