#include "app/startup.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "app/cleanup_stack.h"
#include "app/client.h"
#include "app/log_file.h"
#include "app/build_identity.h"
#include "app/startup_registration.h"
#include "updates/update_apply.h"
#include "base/text.h"
#include "core/log.h"
#include "credentials/auto_login.h"
#include "credentials/credential_store.h"
#include "credentials/proxy_sign_in.h"
#include "platform/net/network_proxy.h"
#include "platform/window/sign_in_dialog.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/process/termination.h"
#include "platform/system/app_identity.h"
#include "platform/window/message_box.h"
#include "resources/resources.h"
#include "shell/bridge.h"
#include "shell/links.h"
#include "shell/page_functions.h"
#include "shell/shell_window.h"
#include "shell/window.h"
#include "state/controller.h"
#include "state/proxy_setting.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

// Local mode: ends the client when the server ends with a failure. The
// check runs on the background tasks, so the shutdown joins it.
void watchServerExit(DesktopClient& client, ShellWindow& shell, const std::shared_ptr<ExitNotification>& exited) {
    exited->onDelivered([&client, &shell](const Status& outcome) {
        if (outcome) return;
        client.tasks.post([&shell, error = outcome.error()] {
            // The shutdown itself stops the server; that is no surprise.
            if (shell.quitting()) return;
            logf("python server exited unexpectedly: {}", error);
            shell.quit();
        });
    });
}

// The shell's callbacks into app/: the uninstall flow and the tray's
// start-at-sign-in item. (The proxy link's presence ping is wired in
// app/client.h, the poll's window in startPresence.)
void connectSubsystems(appController& c, ShellWindow& shell, const UninstallFacilities& uninstall) {
    shell.uninstall = [&c, &shell, uninstall] { runUninstallFlow(c, shell, uninstall); };
    shell.applyStartAtSignIn = [&c](bool on) {
        if (on) {
            ensureStartupRegistration(c);
        } else {
            removeStartupRegistration();
        }
    };
}

} // namespace

namespace {

// The administrator's policies, read once before anything they decide is
// used (the settings, the sign-in registration, the site, the proxy); each
// one applied and each one ignored gets a line in the log. Before any other
// thread runs: a policy's site address becomes the state's fixed site,
// which the upstream, the proxy, the sign-in, the updates and every
// community's name and host ask (the communities' base domain is the one
// it implies); the environment is left as it is.
void applyPolicies(StartupFacilities& f, appController& c) {
    if (!f.readPolicies) return;
    PolicyReading reading = interpretPolicies(f.readPolicies());
    for (const auto& line : reading.applied) logf("policy applied: {}", line);
    for (const auto& line : reading.ignored) logf("policy ignored: {}", line);
    c.policies = std::move(reading.policies);
    if (c.policies.siteAddress) c.site.fixed = c.policies.siteAddress;
}

// One id for the window and the Start-menu shortcut: the process takes it,
// and this executable's own shortcut is given it (the setup cannot).
void claimApplicationIdentity() {
    if (auto st = platform::adoptApplicationIdentity(); !st) logf("application identity not taken: {}", st.error());
    auto exe = platform::executablePath();
    if (!exe) return;
    for (const auto& shortcut : platform::startMenuShortcuts()) {
        auto marked = platform::markShortcutWithIdentity(shortcut, *exe);
        if (!marked) {
            logf("start menu shortcut not given the application identity: {}", marked.error());
        } else if (*marked == platform::ShortcutMark::marked) {
            logf("start menu shortcut given the application identity: {}", platform::pathToUtf8(shortcut));
        }
    }
}

} // namespace

bool hasFlag(const std::vector<std::string>& arguments, std::string_view flag) {
    for (const auto& a : arguments) {
        if (equalFoldAscii(trimSpace(a), flag)) return true;
    }
    return false;
}

StartupFacilities StartupFacilities::real() {
    StartupFacilities f;
    f.acquireLock = platform::acquireSingleInstanceLock;
    f.openLog = [](const std::filesystem::path& root) { return openLogFile(root); };
    f.closeLog = [](LogFile& log) { log.close(); };
    f.claimIdentity = claimApplicationIdentity;
    f.readPolicies = platform::readPolicySources;
    f.prepareUpdates = morvia::prepareUpdates;
    f.ensureStartupRegistration = [](appController& c) { morvia::ensureStartupRegistration(c); };
    f.resolveUpstream = resolveDesktopUpstream;
    f.uninstall = UninstallFacilities::real();
    f.stopServer = stopProcess;
    f.startProxy = [](proxy::ProxyState& state, std::string_view upstream, const std::atomic<bool>* quitting) {
        return proxy::startDesktopProxy(state, upstream, {}, quitting);
    };
    f.autoLogin = attemptAutoLogin;
    f.startHeartbeat = startNativePresenceHeartbeat;
    f.startPoll = startNativeIncomingRequestPoll;
    f.startWakeWatcher = platform::startWakeWatcher;
    f.startTray = platform::startTray;
    f.createWebView = platform::createWebView;
    f.prewarmWebView = platform::prewarmWebView;
    f.showInfoBox = platform::showInfoMessageBox;
    f.uiLoopEnded = platform::markUiLoopEnded;
    return f;
}

void TerminationRequests::request() {
    requested_.store(true);
    if (alreadyRunningBoxOpen_.load()) {
        endProcess();
        return;
    }
    if (auto* shell = shell_.load()) shell->quit();
}

namespace {

// Whether the window shows at the end of start-up ("--hidden": only the tray).
enum class WindowStart { shown, hidden };

// A start-up step either lets start-up go on (nullopt) or ends it with this
// status (no error when the client was asked to end meanwhile).
using Ending = std::optional<Status>;

// The application root: the one given on the command line, made absolute
// (the local server starts in it, and every path derived from it must mean
// the same folder), or the one found from the executable.
Result<std::filesystem::path> findRoot(const std::vector<std::string>& arguments) {
    const std::string fromArgs = appRootFromArgs(arguments);
    if (fromArgs.empty()) return findRepoRoot();
    std::error_code ec;
    auto root = std::filesystem::absolute(platform::pathFromUtf8(fromArgs), ec);
    if (ec) return platform::pathFromUtf8(fromArgs);
    return root;
}

// The single-instance lock, or null when another instance runs: then the
// user is told so (a hidden start, from the sign-in entry, ends silently).
// `boxOpen` (optional) is true while the box is open.
Result<std::shared_ptr<platform::InstanceLock>> takeInstanceLock(StartupFacilities& f, WindowStart start,
                                                                 std::atomic<bool>* boxOpen) {
    auto lock = f.acquireLock();
    if (!lock) return fail(lock.error());
    if (auto* held = std::get_if<0>(&*lock)) return std::shared_ptr<platform::InstanceLock>(std::move(*held));
    if (start == WindowStart::shown) {
        if (boxOpen) boxOpen->store(true);
        f.showInfoBox(0, "Morvia already running",
                      "Morvia Community is already running in the system tray.\n\nStop the version in the system "
                      "tray and try again.");
        if (boxOpen) boxOpen->store(false);
    }
    return std::shared_ptr<platform::InstanceLock>();
}

// The log file becomes the log's sink. Its cleanup runs after every other
// cleanup but the lock's: by then the background tasks are joined, so no
// line is written after the file closed (and none can reach a file that
// reused its descriptor).
Result<std::shared_ptr<LogFile>> openLog(StartupFacilities& f, const std::filesystem::path& root,
                                         CleanupStack& cleanups) {
    auto log = f.openLog(root);
    if (!log) return fail(log.error());
    setLogSink(fileLogSink(*log));
    cleanups.push([&f, log = *log] {
        setLogSink(nullptr);
        f.closeLog(*log);
    });
    return *log;
}

// The client's parts (app/client.h). Never released: the shell, which the
// window system and the tray reach until the process ends, holds their
// state and runners.
DesktopClient* buildClient(const std::filesystem::path& root, CleanupStack& cleanups) {
    auto* client = new DesktopClient();
    client->state.repoRoot = root;
    // Runs after the proxy, the presence loops, the tray and the web view
    // have ended, so no new task arrives: queued layout refreshes and pings
    // are dropped, a running task is waited for (a ping's time limit, the
    // uninstall question) and both runners' threads are joined.
    cleanups.push([client] { client->stopBackground(); });
    return client;
}

// The shell over the shared state and the client's runners, wired to the
// flows of app/. Never released: the window system and the tray reach it
// until the process ends.
ShellWindow* buildShell(StartupFacilities& f, DesktopClient& client) {
    appController& c = client.state;
    auto* shell = new ShellWindow(c, client.tasks, client.questions);
    shell->windowSystemOverride = f.windowSystem;
    connectSubsystems(c, *shell, f.uninstall);
    return shell;
}

// The settings, then the sign-in entry as they ask.
void loadSettingsAndRegistration(StartupFacilities& f, appController& c) {
    // Decided before the sealed sessions open: they belong to a site.
    c.localUpstream = shouldUseLocalDesktopServer();
    if (auto st = c.loadSettings([&c] { return inferTenantFromStoredLoginCredentials(c); }); !st) {
        logf("settings load failed: {}", st.error());
    }
    f.ensureStartupRegistration(c);
}

// How every connection reaches the web: the setting in force
// (state/proxy_setting.h), or the system's settings when it is blank or does
// not parse (logged). A proxy's sign-in is asked in a dialog and kept beside
// the settings. Returns the explicit proxy for the web engine ("" for the
// system's settings).
std::string configureNetwork(const std::vector<std::string>& arguments, appController& c) {
    std::optional<std::string> saved;
    {
        std::shared_lock lock(c.settingsMu);
        saved = c.settings.Proxy;
    }
    const ProxySetting chosen = chooseProxySetting(c.policies.proxy, proxyArgument(arguments), saved);
    if (chosen.commandLineIgnored) logf("proxy setting from the command line ignored: a policy sets the proxy");
    const std::string dir = credentialStoreDirectoryForSettingsPath(platform::pathToUtf8(c.settingsPath));
    auto source = proxySignInSource(dir.empty() ? std::filesystem::path() : platform::pathFromUtf8(dir) / kProxySignInFileName,
                                    platform::askForSignIn);
    // What the proxy code chose when the system's settings failed it (a PAC
    // script that could not be had), once per problem.
    auto note = [](std::string_view line) { logf("{}", line); };
    if (chosen.source != ProxySettingSource::system) {
        const std::string_view from = proxySettingSourceName(chosen.source);
        if (auto st = platform::configureNetworkProxy({chosen.value, source, note}); st) {
            logf("network proxy: {} (from {})", chosen.value, from);
            auto route = platform::parseProxyRoute(chosen.value); // parsed above: cannot fail
            return route ? platform::proxyRouteText(*route) : std::string();
        } else {
            logf("proxy setting from {} ignored: {}", from, st.error());
        }
    }
    (void)platform::configureNetworkProxy({"", source, note}); // the system's settings: nothing to parse, cannot fail
    logf("network proxy: the system's settings");
    return {};
}

// The upstream, the proxy and the automatic sign-in, in this order, on a
// helper thread, so the caller (the UI thread) can build the web view
// meanwhile. The helper touches nothing the UI thread uses meanwhile.
struct EarlySteps {
    Result<UpstreamSelection> upstream;
    std::optional<Result<proxy::DesktopProxyHandle>> proxy; // none when asked to end before it
};
// The local server writes its output into the log file in use when it starts.
std::future<EarlySteps> startEarlySteps(StartupFacilities& f, const std::filesystem::path& root,
                                        DesktopClient& client, const ShellWindow& shell,
                                        std::shared_ptr<platform::OutputFile> log) {
    return std::async(std::launch::async, [&f, &root, &client, &shell, log = std::move(log)]() -> EarlySteps {
        appController& c = client.state;
        EarlySteps out{f.resolveUpstream(root, log, shell.quittingFlag(), c.site), std::nullopt};
        if (!out.upstream || shell.quitting()) return out;
        if (out.upstream->process) {
            logf("desktop upstream mode: local server ({})", out.upstream->address);
        } else {
            logf("desktop upstream mode: hosted site ({})", out.upstream->address);
        }
        out.proxy = f.startProxy(client.proxyLink, out.upstream->address, shell.quittingFlag());
        if (!*out.proxy) return out;
        c.setProxyURL((*out.proxy)->url);
        c.setProxyAccessCookie((*out.proxy)->accessCookie);
        f.autoLogin(c, out.upstream->address, shell.quittingFlag());
        return out;
    });
}

// Takes over what the early steps started, so the cleanups end it.
Ending adoptEarlySteps(StartupFacilities& f, const ShellWindow& shell, EarlySteps& steps, CleanupStack& cleanups) {
    auto& upstream = steps.upstream;
    if (!upstream) return shell.quitting() ? Status{} : fail(upstream.error());
    if (!steps.proxy) {
        // Asked to end during the readiness wait: the server goes at once
        // (its watcher with it, when the early steps are dropped).
        if (upstream->process) f.stopServer(upstream->process);
        return Status{};
    }
    if (upstream->process) {
        // The server's exit watcher ends with the server.
        cleanups.push([&f, process = upstream->process, exited = upstream->exited] {
            f.stopServer(process);
            if (exited) exited->joinWatcher();
        });
    }
    auto& proxy = *steps.proxy;
    if (!proxy) return fail(proxy.error());
    cleanups.push(proxy->shutdown);
    if (shell.quitting()) return Status{};
    return std::nullopt;
}

void startPresence(StartupFacilities& f, DesktopClient& client, ShellWindow& shell, CleanupStack& cleanups) {
    cleanups.push(f.startHeartbeat(client.presence));
    cleanups.push(f.startPoll(client.presence, incomingRequestWindowOf(shell)));
}

// The system's wake and network events check the site at once. Started on
// the UI thread, whose loop delivers them there (Windows' address changes on
// a system thread): checkNow only wakes the loops and tells the
// subscribers, who post their work. Stopped before the loops it wakes.
void startWakeWatcher(StartupFacilities& f, DesktopClient& client, CleanupStack& cleanups) {
    if (!f.startWakeWatcher) return;
    auto watcher = f.startWakeWatcher([&client](platform::SystemEvent event) {
        const bool resumed = event == platform::SystemEvent::resumed;
        logf("checking the site now: {}", resumed ? "the machine resumed" : "the network changed");
        client.checkNow(resumed ? WakeReason::resumed : WakeReason::networkChanged);
    });
    for (const auto& problem : watcher->unavailable()) logf("wake events not watched: {}", problem);
    cleanups.push([watcher] { watcher->stop(); });
}

// After sleep, a network change or an outage the saved session may have
// expired meanwhile: it is checked, and signed in again with the stored
// credentials when the site refuses it, on the task runner. One check at a
// time: one asked for while another waits to run is folded into it.
void recheckSessionOnWake(StartupFacilities& f, DesktopClient& client, const ShellWindow& shell,
                          const std::string& upstream, CleanupStack& cleanups) {
    if (!f.autoLogin) return;
    auto pending = std::make_shared<std::atomic<bool>>(false);
    auto& c = client.state;
    const auto id = client.wakeEvents.subscribe([&client, &c, &shell, signIn = f.autoLogin, upstream,
                                                 pending](WakeReason reason) {
        if (reason == WakeReason::asked || pending->exchange(true)) return;
        const bool posted = client.tasks.post([&c, &shell, signIn, upstream, pending] {
            pending->store(false);
            signIn(c, upstream, shell.quittingFlag());
        });
        if (!posted) pending->store(false);
    });
    cleanups.push([&client, id] { client.wakeEvents.unsubscribe(id); });
}

// After a wake or a network change the proxy routes looked up before may
// be stale (another network, another PAC answer), and an offline page
// showing asks the site at once instead of waiting out its pause.
void recheckOnWake(DesktopClient& client, std::shared_ptr<platform::WebView> view, CleanupStack& cleanups) {
    const auto id = client.wakeEvents.subscribe([view](WakeReason) {
        platform::forgetProxyRoutes();
        view->dispatch([view] {
            view->eval(resources::offlineRetryScript);
        });
    });
    cleanups.push([&client, id] { client.wakeEvents.unsubscribe(id); });
}

// The tray; start-up goes on without one. Its ready handler waits until the
// tray is stored, so it always finds it.
void startTray(StartupFacilities& f, DesktopClient& client, ShellWindow& shell, CleanupStack& cleanups) {
    std::promise<void> trayStored;
    std::shared_future<void> trayReady = trayStored.get_future().share();
    auto* tasks = &client.tasks;
    auto* owner = &shell;
    auto tray = f.startTray(platform::TrayHandlers{[tasks, owner, trayReady] {
                                                       tasks->post([owner, trayReady] {
                                                           trayReady.wait();
                                                           owner->onTrayReady();
                                                       });
                                                   },
                                                   [owner] { owner->onTrayExit(); }});
    if (tray) {
        {
            std::unique_lock guard(shell.mu);
            shell.tray = *tray;
        }
        cleanups.push([t = *tray] { t->quit(); });
    } else {
        logf("tray start failed: {}", tray.error());
    }
    trayStored.set_value();
}

// The web view, known to the shell from here on. Error: the reason,
// which reaches the start failure box (it says what is missing and how to
// install it).
Result<std::shared_ptr<platform::WebView>> createView(StartupFacilities& f, ShellWindow& shell,
                                                      const platform::WebViewOptions& options, CleanupStack& cleanups) {
    auto created = f.createWebView(options);
    if (!created) {
        logf("web view creation failed: {}", created.error());
        return failWrap("could not create the embedded browser window", created.error());
    }
    std::shared_ptr<platform::WebView> view = *created;
    cleanups.push([view] { view->destroy(); });
    // The session is ending (Windows): the same shutdown as a quit, but
    // finished before the window procedure returns.
    view->setSessionEndHandler([&shell, &cleanups] {
        logf("desktop session ending: shutting down");
        shell.allowClose.store(true);
        cleanups.runNow();
    });
    shell.setWebView(view);
    return view;
}

// Everything the view needs before its first page, then that page.
void configureView(appController& c, ShellWindow& shell, platform::WebView& view, const std::string& bootstrapURL,
                   std::string_view upstreamAddress) {
    // The page stays on the proxy; other web and mail addresses go to the
    // user's default program when the user asks.
    view.setNavigationFilter(
        [&shell](const platform::NavigationRequest& request) { return shell.keepNavigation(request); });
    // Pages reach the proxy and the public web, not the user's local
    // services; the page functions answer the app's own top-level page.
    view.setPageReach(pageReachFor(c.desktopProxyURL(), upstreamAddress, c.site));
    view.setRefusedCallHandler([&shell](const std::string& name, const std::string& source) {
        if (shell.pageLimits.refusalLines.tryTake()) logf("page function {} refused for {}", name, source);
    });
    // Ctrl and the wheel zoom as the keys do; a zoom the view made itself
    // is kept as it is. The kept zoom applies from the first page.
    view.setZoomHandlers([&shell](int direction) { shell.changeZoom(direction); },
                         [&shell](double factor) { shell.zoomChangedByView(factor); });
    shell.applySavedZoom(view);
    view.setPermissionHandler(
        [&shell](platform::Permission permission, const std::string& origin, std::function<void(bool)> answer) {
            shell.decidePermission(permission, origin, std::move(answer));
        },
        [&shell] { shell.pageStarted(); });
    view.setDownloadHandlers(
        [&shell](const std::string& name, bool userGesture) { return shell.reserveDownload(name, userGesture); },
        [&shell](const std::filesystem::path& file, const Status& result) { shell.downloadFinished(file, result); });
    bindPageFunctions(shell, view);
    view.addInitScript(desktopBridgeScript());
    view.addInitScript(resources::notificationsScript);
    view.setTitle(kWindowTitle);
    view.setSize(kWindowWidth, kWindowHeight);
    // The one-time bootstrap address hands the web view the proxy's access
    // cookie (HttpOnly) and redirects to the proxy's root.
    view.navigate(bootstrapURL);
}

// The window where it was (or centred), its events and keys set, with its
// icon; shown unless the start is hidden.
void showWindow(ShellWindow& shell, platform::WebView& view, WindowStart start) {
    shell.setWindowHandle(view.nativeWindow());
    shell.applyInitialWindowBounds();
    if (auto st = shell.installWindowHook(); !st) logf("window hook install failed: {}", st.error());
    shell.applyWindowIconDirect();
    if (start == WindowStart::hidden) {
        shell.hideWindowDirect();
    } else {
        shell.showWindowDirect();
    }
    shell.scheduleLayoutRefresh({0ms, 180ms, 650ms, 1500ms, 2500ms});
}

} // namespace

Status run(const std::vector<std::string>& arguments, StartupFacilities& f, DesktopClient** started,
           TerminationRequests* termination, ShellWindow** startedShell) {
    CleanupStack cleanups(f.uiLoopEnded);
    const WindowStart start = hasFlag(arguments, "--hidden") ? WindowStart::hidden : WindowStart::shown;

    auto root = findRoot(arguments);
    if (!root) return fail(root.error());
    auto lock = takeInstanceLock(f, start, termination ? &termination->alreadyRunningBoxOpen_ : nullptr);
    if (!lock) return fail(lock.error());
    if (!*lock) return {}; // another instance runs
    cleanups.push([held = *lock] { held->release(); });
    auto log = openLog(f, *root, cleanups);
    if (!log) return fail(log.error());
    logf("Morvia Community {} starting", clientVersion());
    if (f.claimIdentity) f.claimIdentity();

    DesktopClient* client = buildClient(*root, cleanups);
    appController* c = &client->state;
    ShellWindow* shell = buildShell(f, *client);
    if (started) *started = client;
    if (startedShell) *startedShell = shell;
    if (termination) {
        termination->shell_.store(shell);
        if (termination->requested()) shell->quit(); // asked before the shell existed
    }
    // Asked to end during start-up: unwind what exists, no failure.
    auto ending = [shell] { return shell->quitting(); };
    applyPolicies(f, *c);
    loadSettingsAndRegistration(f, *c);
    if (ending()) return {};
    const std::string webProxy = configureNetwork(arguments, *c);

    auto early = startEarlySteps(f, *root, *client, *shell, (*log)->currentFile());
    // Built while the early steps run, so the web engine's processes start
    // during the server's readiness wait and the sign-in. Declared after the
    // cleanups: a start-up that ends early discards it before anything else
    // is released.
    const platform::WebViewOptions viewOptions{.developerTools = false, .proxy = webProxy};
    std::shared_ptr<void> prewarmedView = f.prewarmWebView ? f.prewarmWebView(viewOptions) : nullptr;
    EarlySteps steps = early.get();
    if (auto end = adoptEarlySteps(f, *shell, steps, cleanups)) return *end;
    const UpstreamSelection& upstream = *steps.upstream;

    startPresence(f, *client, *shell, cleanups);
    recheckSessionOnWake(f, *client, *shell, upstream.address, cleanups);
    startWakeWatcher(f, *client, cleanups);
    // Before the tray, whose menu offers what the updates bring.
    const UpdateControl updates = f.prepareUpdates ? f.prepareUpdates(*c, *shell, client->tasks, arguments) : UpdateControl{};
    if (updates.stop) cleanups.push(updates.stop);
    if (updates.restart) shell->offerRestartToUpdate(updates.restart);
    startTray(f, *client, *shell, cleanups);
    auto view = createView(f, *shell, viewOptions, cleanups);
    if (!view) return fail(view.error());
    // A quit from here on finds the view and queues its termination; one
    // that came before had nothing to end but this start-up.
    if (ending()) return {};
    configureView(*c, *shell, **view, (*steps.proxy)->bootstrapURL, upstream.address);
    recheckOnWake(*client, *view, cleanups);
    showWindow(*shell, **view, start);
    if (upstream.process) watchServerExit(*client, *shell, upstream.exited);
    if (updates.start) updates.start();

    (*view)->run();
    // The loop is over but the window still exists: where it was is kept
    // for the next start (a hidden window was kept when it was hidden).
    shell->rememberWindowPlacement();
    return {};
}

int clientMain(const std::vector<std::string>& arguments) {
    // A desktop program ends cleanly when the session asks it to, in every
    // phase; while the start failure box is open the process simply ends
    // with the failure's exit code.
    static TerminationRequests termination;
    static std::atomic<bool> failureBoxOpen{false};
    platform::onTerminationRequest([] {
        if (failureBoxOpen.load()) std::_Exit(1);
        termination.request();
    });
    StartupFacilities facilities = StartupFacilities::real();
    const Status outcome = run(arguments, facilities, nullptr, &termination);
    if (outcome) return 0;
    failureBoxOpen.store(true);
    platform::showInfoMessageBox(0, "Morvia failed to start",
                                 fmt::format("Morvia Community could not start.\n\n{}", outcome.error()));
    return 1;
}

int processMain(int argc, char** argv) {
    const auto arguments = platform::processArguments(argc, argv);
    // A copy of the client that applies an update (updates/update_apply.h).
    if (auto helper = runUpdateHelperIfAsked(arguments)) return *helper;
    return clientMain(arguments);
}

} // namespace morvia
