// The Linux hand-off script run by /bin/sh against a stand-in client and
// uninstaller: it waits for the client and never ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/uninstall_script.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UninstallScript, ShellScriptWaitsForTheClientAndEndsNothing) {
    test::TempDir dir;
    const fs::path uninstaller = dir / "morvia-uninstall";
    const fs::path ran = dir / "ran.txt";
    test::writeText(uninstaller, "#!/bin/sh\necho \"$@\" > '" + platform::pathToUtf8(ran) + "'\n");
    fs::permissions(uninstaller, fs::perms::owner_all);

    // The client: serves until something ends it.
    platform::ProcessOptions client;
    client.program = test::testChildPath();
    client.environment = platform::environmentEntries();
    client.environment.push_back("MORVIA_CHILD_MODE=serve");
    client.environment.push_back("PELLMAR_HOST=127.0.0.1");
    client.environment.push_back("PELLMAR_PORT=0");
    auto started = platform::startProcess(client);
    ASSERT_TRUE(started) << started.error().message();
    auto running = *started;
    // Ended here too when an assertion stops the test early.
    struct EndClient {
        std::shared_ptr<platform::Process> process;
        ~EndClient() { process->terminate(); }
    } endClient{running};

    UninstallScriptInput in;
    in.processId = running->pid();
    in.uninstallerPath = platform::pathToUtf8(uninstaller);
    in.scriptPath = platform::pathToUtf8(dir / "morvia-uninstall-1.sh");
    test::writeText(in.scriptPath, buildUninstallShellScript(in));
    platform::ProcessOptions sh;
    sh.program = "/bin/sh";
    sh.args = {in.scriptPath};
    sh.environment = platform::environmentEntries();
    auto script = platform::startProcess(sh);
    ASSERT_TRUE(script) << script.error().message();

    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(ran)) << "the uninstaller ran while the client was still running";
    // The client ends the way the test ends it, not by a signal of the script.
    running->interrupt();
    const Status clientEnded = running->wait();
    ASSERT_FALSE(clientEnded);
    EXPECT_EQ(clientEnded.error().message(), "signal: interrupt");

    EXPECT_TRUE((*script)->wait());
    EXPECT_EQ(test::readText(ran), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n");
    EXPECT_FALSE(fs::exists(in.scriptPath)) << "the script deletes itself";
}

} // namespace
} // namespace morvia
