#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>

#include "app/uninstall_script.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/process/script.h"
#include "platform/win/win_text.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

// Wine's cmd runs the script against a stand-in uninstaller (the test
// child), which is given the wait for the client, in a folder whose name would expand if "%" were not escaped and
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
    // Ended here, also when an assertion below stops the test early.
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
    EXPECT_NE(text.find("arg=/VERYSILENT\narg=/SUPPRESSMSGBOXES\narg=/NORESTART\narg=/WAITFORCLIENT=60\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(scriptPath)) << "the script deletes itself";
    DWORD code = 0;
    HANDLE clientProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(running->pid()));
    ASSERT_TRUE(clientProcess);
    EXPECT_TRUE(GetExitCodeProcess(clientProcess, &code));
    CloseHandle(clientProcess);
    EXPECT_EQ(code, STILL_ACTIVE) << "the script ends no process; the client quits by itself";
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

} // namespace
} // namespace morvia
