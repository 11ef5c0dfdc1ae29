// Start-up and shutdown: the process entry's body (processMain,
// clientMain), the start-up sequence (run) that builds the client's parts
// (app/client.h) and the shell in a fixed order and runs the UI loop, the
// facilities it builds on, and the termination requests of one run. What a
// run acquired is undone in reverse order (app/cleanup_stack.h).
//
// Threading: run() is called on the process's main thread, which becomes the
// UI thread. The facilities are injectable so the order of start-up and
// cleanup can be checked with stand-ins.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_file.h"
#include "app/update_control.h"
#include "app/uninstall.h"
#include "base/error.h"
#include "platform/files/files.h"
#include "platform/process/instance_lock.h"
#include "platform/system/policy_store.h"
#include "platform/system/wake_events.h"
#include "platform/tray/tray.h"
#include "platform/webview/webview.h"
#include "presence/presence.h"
#include "proxy/desktop_proxy.h"
#include "proxy/proxy_state.h"
#include "upstream/local_server.h"

namespace morvia {

class appController;
class DesktopClient;
class ShellWindow;

namespace platform {
class NativeWindowSystem;
}

inline constexpr std::string_view kWindowTitle = "Morvia Community";
inline constexpr int kWindowWidth = 1460;
inline constexpr int kWindowHeight = 980;

// True when an argument, trimmed, equals `flag` ignoring ASCII case.
bool hasFlag(const std::vector<std::string>& arguments, std::string_view flag);

// What run() builds on. The defaults are the real facilities.
struct StartupFacilities {
    std::function<Result<platform::LockOutcome>()> acquireLock;
    std::function<Result<std::shared_ptr<LogFile>>(const std::filesystem::path&)> openLog;
    std::function<void(LogFile&)> closeLog;
    // The application's identity on the desktop (platform/system/app_identity.h),
    // taken before any window of the client's exists. Failures are logged.
    std::function<void()> claimIdentity;
    // Whether and how this copy keeps itself current (app/update_control.h).
    std::function<UpdateControl(appController&, ShellWindow&, TaskRunner&, std::vector<std::string>)> prepareUpdates;
    // The administrator's policies as stored (platform/system/policy_store.h).
    std::function<std::vector<Result<platform::PolicySource>>()> readPolicies;
    std::function<void(appController&)> ensureStartupRegistration;
    // The third argument turns true when the client is asked to end during
    // the local server's readiness wait; the fourth is where the hosted site is.
    std::function<Result<UpstreamSelection>(const std::filesystem::path&, const std::shared_ptr<platform::OutputFile>&,
                                            const std::atomic<bool>*, const SiteAddress&)>
        resolveUpstream;
    std::function<void(const std::shared_ptr<platform::Process>&)> stopServer;
    // The third argument of these two turns true once the client quits:
    // they end what they wait for early.
    std::function<Result<proxy::DesktopProxyHandle>(proxy::ProxyState&, std::string_view, const std::atomic<bool>*)>
        startProxy;
    std::function<void(appController&, std::string_view, const std::atomic<bool>*)> autoLogin;
    std::function<StopFunction(PresenceState&)> startHeartbeat;
    // The poll shows what it finds through the shell's window.
    std::function<StopFunction(PresenceState&, std::shared_ptr<IncomingRequestWindow>)> startPoll;
    // Optional: watches for the machine waking and the network coming back
    // (started on the UI thread after the poll and the heartbeat).
    std::function<std::shared_ptr<platform::WakeWatcher>(std::function<void(platform::SystemEvent)>)> startWakeWatcher;
    std::function<Result<std::shared_ptr<platform::Tray>>(platform::TrayHandlers)> startTray;
    std::function<Result<std::shared_ptr<platform::WebView>>(const platform::WebViewOptions&)> createWebView;
    // Optional: starts building the web view ahead (see platform::prewarmWebView).
    std::function<std::shared_ptr<void>(const platform::WebViewOptions&)> prewarmWebView;
    std::function<void(uintptr_t, std::string_view, std::string_view)> showInfoBox;
    // What the tray's uninstall entry acts through.
    UninstallFacilities uninstall;
    // Runs first when run() ends, before any cleanup: the UI loop is over
    // (Linux releases threads still waiting for the UI thread).
    std::function<void()> uiLoopEnded;
    // Null: the platform's window system.
    platform::NativeWindowSystem* windowSystem = nullptr;

    static StartupFacilities real();
};

// Termination requests (SIGTERM, SIGINT, the session ending) for one run:
// request() may come from any thread, in any phase. Before the shell exists
// it is remembered; afterwards it quits the client through the shell, which
// ends the readiness wait and the automatic sign-in early and the start-up at
// its next step. While the "already running" box is open it ends the process.
class TerminationRequests {
public:
    void request();
    bool requested() const { return requested_.load(); }
    // How the process ends while the "already running" box is open.
    std::function<void()> endProcess = [] { std::_Exit(0); };

private:
    friend Status run(const std::vector<std::string>&, StartupFacilities&, DesktopClient**, TerminationRequests*,
                      ShellWindow**);
    std::atomic<bool> requested_{false};
    std::atomic<ShellWindow*> shell_{nullptr};
    std::atomic<bool> alreadyRunningBoxOpen_{false};
};

// The start-up sequence, the UI loop and (on return) the shutdown. No error
// when another instance runs or when the client was asked to end during
// start-up. `started` and `startedShell` (optional) receive the client's
// parts (app/client.h) and the shell once they exist; neither is ever
// released.
Status run(const std::vector<std::string>& arguments, StartupFacilities& facilities,
           DesktopClient** started = nullptr, TerminationRequests* termination = nullptr,
           ShellWindow** startedShell = nullptr);

// The process entry's body: run(), then on error the start failure box;
// the exit code (0, or 1 after a failed start).
int clientMain(const std::vector<std::string>& arguments);
// clientMain with the process's own arguments (read as the platform keeps
// them, so names outside the ANSI code page survive on Windows).
int processMain(int argc, char** argv);

} // namespace morvia
