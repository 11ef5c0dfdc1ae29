#include "app/uninstall.h"

#include <chrono>

#include <fmt/format.h>

#include "app/startup_registration.h"
#include "app/uninstall_script.h"
#include "core/log.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/process/script.h"
#include "platform/window/message_box.h"
#include "shell/shell_window.h"
#include "state/controller.h"
#include "upstream/local_server.h"

namespace morvia {

Result<std::filesystem::path> findUninstallerPath() {
    auto exe = platform::executablePath();
    if (!exe) return fail(exe.error());
    const auto candidate = exe->parent_path() / std::string(platform::uninstallerFileName());
    if (fileExists(candidate)) return candidate;
    return fail(fmt::format("uninstaller not found next to {}", platform::pathToUtf8(*exe)));
}

Status launchDeferredUninstaller(const std::filesystem::path& uninstaller, int64_t processId) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto script = platform::tempDir() / fmt::format("morvia-uninstall-{}.{}", nanos, platform::nativeScriptExtension());
    UninstallScriptInput in;
    in.processId = processId;
    in.uninstallerPath = platform::pathToUtf8(uninstaller);
    in.scriptPath = platform::pathToUtf8(script);
    const std::string text = platform::nativeScriptLanguage() == platform::ScriptLanguage::windowsCommand
                                 ? buildUninstallScript(in)
                                 : buildUninstallShellScript(in);
    return platform::startDetachedScript(script, text);
}

UninstallFacilities UninstallFacilities::real() {
    UninstallFacilities f;
    f.confirm = platform::confirmMessageBox;
    f.inform = platform::showInfoMessageBox;
    f.removeStartupRegistration = morvia::removeStartupRegistration;
    f.findUninstaller = findUninstallerPath;
    f.launch = [](const std::filesystem::path& uninstaller) {
        return launchDeferredUninstaller(uninstaller, platform::currentProcessId());
    };
    return f;
}

void runUninstallFlow(appController& c, ShellWindow& shell, const UninstallFacilities& f) {
    if (shell.quitting()) return;
    uintptr_t owner = 0;
    {
        std::shared_lock lock(shell.mu);
        owner = shell.hwnd.load();
    }
    const bool confirmed =
        f.confirm(owner, "Uninstall Morvia",
                  "Uninstall Morvia Community from this Windows account?\n\nThis will remove the Windows startup "
                  "entry, saved desktop login, installed files, and close the tray app.");
    // "Quit" may have been chosen while the question was open: the shutdown
    // is under way and must not race an uninstall that removes what it uses.
    if (!confirmed || shell.quitting()) return;
    // Nothing of the user's is removed until the uninstaller is on its way:
    // a copy without one (a package manager's install, a build folder) keeps
    // its sessions, settings and start-at-sign-in entry, and keeps running.
    auto uninstaller = f.findUninstaller();
    if (!uninstaller) {
        f.inform(owner, "Uninstall unavailable",
                 "Morvia could not find its installed uninstaller in this copy.\n\nInstall it through the Windows "
                 "installer first, then use this menu option again.");
        logf("tray uninstall unavailable: {}", uninstaller.error());
        return;
    }
    // The deferred script waits for this process to end before it runs the
    // uninstaller, so what follows cannot race it.
    if (auto st = f.launch(*uninstaller); !st) {
        f.inform(owner, "Uninstall failed", "We could not start the Morvia uninstaller from this tray app.");
        logf("tray uninstall launch failed: {}", st.error());
        return;
    }
    f.removeStartupRegistration();
    c.clearSettings(/*retire=*/true);
    shell.quit();
}

} // namespace morvia
