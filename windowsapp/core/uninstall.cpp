/*
 * Takes the user from the uninstall question to a running script and a closing client.
 * requestUninstall drives the sequence: it asks, removes what the client registered and saved,
 * looks for the uninstaller and passes it to launchDeferredUninstaller. Once the user has agreed,
 * a missing uninstaller or a failed launch is shown and logged, but the client quits all the same.
 * Script type, text encoding and shell are the parts that differ by platform.
 */
#include "core/uninstall.h"

#include <chrono>

#include <fmt/format.h>

#include "core/controller.h"
#include "core/log.h"
#include "core/startup_registration.h"
#include "core/uninstall_script.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "upstream/local_server.h"
#ifdef _WIN32
#include "platform/win_text.h"
#endif

namespace morvia {

#ifdef _WIN32
const std::string_view kUninstallerFileName = "unins000.exe";
constexpr std::string_view kScriptExtension = "cmd";
#else
const std::string_view kUninstallerFileName = "morvia-uninstall";
constexpr std::string_view kScriptExtension = "sh";
#endif

// Looks only in the folder of the running executable. It fails with the system's error when that
// path cannot be had, and otherwise with a message naming the executable, which the caller logs.
Result<std::filesystem::path> appController::findUninstallerPath() const {
    auto exe = platform::executablePath();
    if (!exe) return fail(exe.error());
    const auto candidate = exe->parent_path() / std::string(kUninstallerFileName);
    if (fileExists(candidate)) return candidate;
    return fail(fmt::format("uninstaller not found next to {}", platform::pathToUtf8(*exe)));
}

// The executable path may be empty, as requestUninstall continues without it; the script input
// then holds an empty path and an empty name. Success means only that the shell was started, not
// that the uninstaller ran.
Status launchDeferredUninstaller(const std::filesystem::path& uninstaller, const std::filesystem::path& executable,
                                 int64_t processId) {
    // The clock value in the name makes a clash with the script of an earlier attempt unlikely.
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto script = platform::tempDir() / fmt::format("morvia-uninstall-{}.{}", nanos, kScriptExtension);
    UninstallScriptInput in;
    in.processId = processId;
    in.executablePath = platform::pathToUtf8(executable);
    in.executableName = platform::pathToUtf8(executable.filename());
    in.uninstallerPath = platform::pathToUtf8(uninstaller);
    in.scriptPath = platform::pathToUtf8(script);
    platform::ProcessOptions options;
#ifdef _WIN32
    // In the console code page, so a path such as C:\Users\Jörg\... reaches
    // the commands as it is; a path that code page cannot hold fails here
    // rather than running the wrong commands.
    const auto text = platform::toOemCodePage(buildUninstallScript(in));
    if (!text) return fail("the uninstall script's paths cannot be written in the console code page");
    // ComSpec is the Windows variable that names the command interpreter; the usual location
    // stands in when it is empty.
    std::string shell = platform::getEnv("ComSpec");
    if (shell.empty()) shell = "C:\\Windows\\System32\\cmd.exe";
    options.program = platform::pathFromUtf8(shell);
    options.args = {"/C", in.scriptPath};
    options.hideWindow = true;
#else
    const std::optional<std::string> text = buildUninstallShellScript(in);
    options.program = "/bin/sh";
    options.args = {in.scriptPath};
#endif
    if (auto st = platform::writeFileAtomic(script, *text, 0600); !st) return st;
    options.environment = platform::environmentEntries();
    // Windows does not let a folder be removed while it is a process's working directory, so the
    // script starts in the temporary folder rather than inherit a directory that may be the one to
    // be removed.
    options.workingDirectory = platform::tempDir();
    auto started = platform::startProcess(options);
    if (!started) return fail(started.error());
    return {}; // not waited for: the script outlives the client
}

void appController::requestUninstall() {
    uintptr_t owner = 0;
    {
        // Only the handle is copied under the lock. The message boxes block until the user
        // answers, and holding mu that long would stall every writer of the window state.
        std::shared_lock lock(mu);
        owner = hwnd;
    }
    if (!platform::confirmMessageBox(owner, "Uninstall Morvia",
                                     "Uninstall Morvia Community from this Windows account?\n\nThis will remove the "
                                     "Windows startup entry, saved desktop login, installed files, and close the tray "
                                     "app.")) {
        return;
    }
    // Both steps come before the search for the uninstaller, so a copy that has none still loses
    // its startup entry and saved settings.
    removeStartupRegistration();
    clearSettings();
    auto uninstaller = findUninstallerPath();
    if (!uninstaller) {
        platform::showInfoMessageBox(owner, "Uninstall unavailable",
                                     "Morvia could not find its installed uninstaller in this copy.\n\nInstall it "
                                     "through the Windows installer first, then use this menu option again.");
        logf("tray uninstall unavailable: {}", uninstaller.error());
    } else {
        // findUninstallerPath has just resolved the same path, so a failure here is unlikely; it
        // is logged and the launch goes on with an empty path.
        std::filesystem::path executable;
        if (auto exe = platform::executablePath()) {
            executable = *exe;
        } else {
            logf("current executable path unavailable during uninstall: {}", exe.error());
        }
        if (auto st = launchDeferredUninstaller(*uninstaller, executable, platform::currentProcessId()); !st) {
            platform::showInfoMessageBox(owner, "Uninstall failed",
                                         "We could not start the Morvia uninstaller from this tray app.");
            logf("tray uninstall launch failed: {}", st.error());
        }
    }
    // Reached on every path after consent, including both failures; only declining the question
    // leaves the client running.
    quit();
}

} // namespace morvia
