#include "app/startup.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <utility>

#include "app/log_file.h"
#include "app/startup_registration.h"
#include "core/escape.h"
#include "core/log.h"
#include "core/text.h"
#include "credentials/auto_login.h"
#include "credentials/credential_store.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/termination.h"
#include "resources/resources.h"
#include "shell/bridge.h"
#include "shell/window.h"
#include "state/controller.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

// Releases pushed after each acquisition; run in reverse order when the
// stack goes out of scope, whatever the reason.
class CleanupStack {
public:
    explicit CleanupStack(std::function<void()> first) : first_(std::move(first)) {}
    CleanupStack(const CleanupStack&) = delete;
    CleanupStack& operator=(const CleanupStack&) = delete;
    ~CleanupStack() { runNow(); }
    void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
    // Runs every step now, as the destructor would; the destructor then
    // has nothing left to do.
    void runNow() {
        if (auto first = std::exchange(first_, nullptr)) first();
        while (!steps_.empty()) {
            auto step = std::move(steps_.back());
            steps_.pop_back();
            step();
        }
    }

private:
    std::function<void()> first_;
    std::vector<std::function<void()>> steps_;
};

// Local mode: ends the client when the server ends with a failure. The
// check runs on the background tasks, so the shutdown joins it.
void watchServerExit(appController& c, const std::shared_ptr<ExitNotification>& exited) {
    exited->onDelivered([&c](const Status& outcome) {
        if (outcome) return;
        c.tasks.post([&c, error = outcome.error()] {
            // The shutdown itself stops the server; that is no surprise.
            if (c.allowClose.load()) return;
            logf("python server exited unexpectedly: {}", error);
            c.quit();
        });
    });
}

// The callbacks through which lower layers reach higher ones.
void connectSubsystems(appController& c, const UninstallFacilities& uninstall) {
    c.presencePing = [&c] { triggerDesktopPresencePing(c); };
    c.uninstall = [&c, uninstall] { runUninstallFlow(c, uninstall); };
    c.applyStartAtSignIn = [&c](bool on) {
        if (on) {
            ensureStartupRegistration(c);
        } else {
            removeStartupRegistration();
        }
    };
}

void bindPageFunctions(appController& c, platform::WebView& view) {
    // The page saw a request: announced (only while the window is out of
    // sight, as the reveal itself) and revealed.
    auto reveal = [&c](std::string_view line, std::string_view kind, std::string_view text) {
        logLine(line);
        if (c.needsIncomingReveal()) c.announceIncoming(kind, text);
        c.revealIncomingChat();
    };
    if (auto st = view.bind("desktopIncomingRequest", 2,
                            [reveal](const std::vector<std::string>& a) {
                                reveal(fmt::format("incoming desktop request detected: {} {}", a[0], a[1]), a[0],
                                       a[1]);
                            });
        !st) {
        logf("desktopIncomingRequest bind failed: {}", st.error());
    }
    if (auto st = view.bind("desktopIncomingText", 2,
                            [reveal](const std::vector<std::string>& a) {
                                reveal(fmt::format("incoming desktop text detected: {} {}", a[0], a[1]), a[0],
                                       a[1]);
                            });
        !st) {
        logf("desktopIncomingText bind failed: {}", st.error());
    }
    // The page's own notifications (resources/notifications.js): the id is
    // the page script's counter, a number; anything else is dropped.
    if (auto st = view.bind("desktopShowNotification", 3,
                            [&c](const std::vector<std::string>& a) {
                                const std::string& id = a[0];
                                if (id.empty() || id.size() > 12 ||
                                    id.find_first_not_of("0123456789") != std::string::npos) {
                                    return;
                                }
                                c.showPageNotification(a[1], a[2], [&c, id] {
                                    c.runDesktopScript("window.__morviaNotificationClicked && "
                                                       "window.__morviaNotificationClicked(" +
                                                       scriptStringLiteral(id) + ");");
                                });
                            });
        !st) {
        logf("desktopShowNotification bind failed: {}", st.error());
    }
    if (auto st = view.bind("desktopRefreshLayout", 0,
                            [&c](const std::vector<std::string>&) {
                                c.scheduleLayoutRefresh({0ms, 120ms, 420ms, 900ms});
                            });
        !st) {
        logf("desktopRefreshLayout bind failed: {}", st.error());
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
    f.openLog = openLogFile;
    f.closeLog = [](platform::OutputFile& log) { log.close(); };
    f.ensureStartupRegistration = [](appController& c) { morvia::ensureStartupRegistration(c); };
    f.resolveUpstream = resolveDesktopUpstream;
    f.uninstall = UninstallFacilities::real();
    f.stopServer = stopProcess;
    f.startProxy = [](appController& c, std::string_view upstream) { return startDesktopProxy(c, upstream); };
    f.autoLogin = attemptAutoLogin;
    f.startHeartbeat = startNativePresenceHeartbeat;
    f.startPoll = [](appController& c) { return startNativeIncomingRequestPoll(c, incomingRequestWindowOf(c)); };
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
    if (auto* c = controller_.load()) c->quit();
}

Status run(const std::vector<std::string>& arguments, StartupFacilities& f, appController** started,
           TerminationRequests* termination) {
    CleanupStack cleanups(f.uiLoopEnded);
    const bool hidden = hasFlag(arguments, "--hidden");

    std::filesystem::path root;
    if (const std::string fromArgs = appRootFromArgs(arguments); !fromArgs.empty()) {
        // Absolute, so the local server (started in the root) and every
        // path derived from it mean the same folder.
        std::error_code ec;
        root = std::filesystem::absolute(platform::pathFromUtf8(fromArgs), ec);
        if (ec) root = platform::pathFromUtf8(fromArgs);
    } else {
        auto found = findRepoRoot();
        if (!found) return fail(found.error());
        root = *found;
    }

    auto lock = f.acquireLock();
    if (!lock) return fail(lock.error());
    if (std::holds_alternative<platform::AlreadyRunning>(*lock)) {
        if (!hidden) {
            if (termination) termination->alreadyRunningBoxOpen_.store(true);
            f.showInfoBox(0, "Morvia already running",
                          "Morvia Community is already running in the system tray.\n\nStop the version in the system "
                          "tray and try again.");
            if (termination) termination->alreadyRunningBoxOpen_.store(false);
        }
        return {};
    }
    std::shared_ptr<platform::InstanceLock> held = std::move(std::get<0>(*lock));
    cleanups.push([held] { held->release(); });

    auto log = f.openLog(root);
    if (!log) return fail(log.error());
    setLogSink(fileLogSink(*log));
    // Runs after every other cleanup but the lock's: by then the background
    // tasks are joined, so no line is written after the file closed (and
    // none can reach a file that reused its descriptor).
    cleanups.push([&f, log = *log] {
        setLogSink(nullptr);
        f.closeLog(*log);
    });

    // Never released: the window procedure reaches it until the process ends.
    auto* c = new appController();
    c->repoRoot = root;
    c->windowSystemOverride = f.windowSystem;
    connectSubsystems(*c, f.uninstall);
    activeController.store(c);
    if (started) *started = c;
    // Runs after the proxy, the presence loops, the tray and the web view
    // have ended, so no new task arrives: queued layout refreshes and pings
    // are dropped, a running task is waited for (a ping's time limit, the
    // uninstall question) and the thread is joined.
    cleanups.push([c] { c->tasks.stop(); });
    if (termination) {
        termination->controller_.store(c);
        if (termination->requested()) c->quit(); // asked before the controller existed
    }
    // Asked to end during start-up: unwind what exists, no failure.
    auto ending = [c] { return c->allowClose.load(); };

    if (auto st = c->loadSettings([c] { return inferTenantFromStoredLoginCredentials(*c); }); !st) {
        logf("settings load failed: {}", st.error());
    }
    f.ensureStartupRegistration(*c);
    if (ending()) return {};

    // The upstream, the proxy and the automatic sign-in, in this order, run
    // on a helper thread while this (the UI) thread builds the web view
    // ahead, so the web engine's processes start during the server's
    // readiness wait and the sign-in. The tray and the window still come
    // after the sign-in. This thread only waits for the helper, which
    // touches nothing the UI thread uses meanwhile.
    struct EarlySteps {
        Result<UpstreamSelection> upstream;
        std::optional<Result<DesktopProxyHandle>> proxy;
    };
    auto early = std::async(std::launch::async, [&f, &root, c, log = *log, ending]() -> EarlySteps {
        EarlySteps out{f.resolveUpstream(root, log, &c->allowClose), std::nullopt};
        if (!out.upstream || ending()) return out;
        if (out.upstream->process) {
            logf("desktop upstream mode: local server ({})", out.upstream->address);
        } else {
            logf("desktop upstream mode: hosted site ({})", out.upstream->address);
        }
        out.proxy = f.startProxy(*c, out.upstream->address);
        if (!*out.proxy) return out;
        c->setProxyURL((*out.proxy)->url);
        c->setProxyAccessCookie((*out.proxy)->accessCookie);
        f.autoLogin(*c, out.upstream->address);
        return out;
    });
    // Declared after the cleanups: a start-up that ends early discards the
    // view built ahead before anything else is released.
    const platform::WebViewOptions viewOptions{.developerTools = false};
    std::shared_ptr<void> prewarmedView = f.prewarmWebView ? f.prewarmWebView(viewOptions) : nullptr;
    EarlySteps steps = early.get();

    auto& upstream = steps.upstream;
    if (!upstream) return ending() ? Status{} : fail(upstream.error());
    if (!steps.proxy) {
        // Asked to end during the readiness wait: the server goes at once.
        if (upstream->process) f.stopServer(upstream->process);
        return {};
    }
    if (upstream->process) cleanups.push([&f, process = upstream->process] { f.stopServer(process); });
    auto& proxy = *steps.proxy;
    if (!proxy) return fail(proxy.error());
    cleanups.push(proxy->shutdown);
    if (ending()) return {};

    cleanups.push(f.startHeartbeat(*c));
    cleanups.push(f.startPoll(*c));

    // The ready handler waits until the tray is stored, so it always finds it.
    std::promise<void> trayStored;
    std::shared_future<void> trayReady = trayStored.get_future().share();
    auto tray = f.startTray(platform::TrayHandlers{[c, trayReady] {
                                                       c->tasks.post([c, trayReady] {
                                                           trayReady.wait();
                                                           c->onTrayReady();
                                                       });
                                                   },
                                                   [c] { c->onTrayExit(); }});
    if (tray) {
        {
            std::unique_lock guard(c->mu);
            c->tray = *tray;
        }
        cleanups.push([t = *tray] { t->quit(); });
    } else {
        logf("tray start failed: {}", tray.error());
    }
    trayStored.set_value();

    auto created = f.createWebView(viewOptions);
    if (!created) {
        logf("web view creation failed: {}", created.error());
        // The reason reaches the box: it says what is missing and how to
        // install it.
        return failWrap("could not create the embedded browser window", created.error());
    }
    std::shared_ptr<platform::WebView> view = *created;
    cleanups.push([view] { view->destroy(); });
    // The session is ending (Windows): the same shutdown as a quit, but
    // finished before the window procedure returns.
    view->setSessionEndHandler([c, &cleanups] {
        logf("desktop session ending: shutting down");
        c->allowClose.store(true);
        cleanups.runNow();
    });
    c->setWebView(view);
    // A quit from here on finds the view and queues its termination; one
    // that came before had nothing to end but this start-up.
    if (ending()) return {};

    // The page stays on the proxy; other web and mail addresses go to the
    // user's default program.
    view->setNavigationFilter([c](const std::string& url) { return c->keepNavigation(url); });
    // Ctrl and the wheel zoom as the keys do; a zoom the view made itself
    // is kept as it is. The kept zoom applies from the first page.
    view->setZoomHandlers([c](int direction) { c->changeZoom(direction); },
                          [c](double factor) { c->zoomChangedByView(factor); });
    c->applySavedZoom(*view);
    view->setPermissionHandler(
        [c](platform::Permission permission, const std::string& origin, std::function<void(bool)> answer) {
            c->decidePermission(permission, origin, std::move(answer));
        });
    view->setDownloadHandlers([c](const std::string& name) { return c->reserveDownload(name); },
                              [c](const std::filesystem::path& file, const Status& result) {
                                  c->downloadFinished(file, result);
                              });
    bindPageFunctions(*c, *view);
    view->addInitScript(desktopBridgeScript());
    view->addInitScript(resources::notificationsScript);
    view->setTitle(kWindowTitle);
    view->setSize(kWindowWidth, kWindowHeight);
    // The one-time bootstrap address hands the web view the proxy's access
    // cookie (HttpOnly) and redirects to the proxy's root.
    view->navigate(proxy->bootstrapURL);

    c->setWindowHandle(view->nativeWindow());
    c->applyInitialWindowBounds();
    if (auto st = c->installWindowHook(); !st) logf("window hook install failed: {}", st.error());
    c->applyWindowIconDirect();
    if (hidden) {
        c->hideWindowDirect();
    } else {
        c->showWindowDirect();
    }
    c->scheduleLayoutRefresh({0ms, 180ms, 650ms, 1500ms, 2500ms});
    if (upstream->process) watchServerExit(*c, upstream->exited);

    view->run();
    // The loop is over but the window still exists: where it was is kept
    // for the next start (a hidden window was kept when it was hidden).
    c->rememberWindowPlacement();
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

int processMain(int argc, char** argv) { return clientMain(platform::processArguments(argc, argv)); }

} // namespace morvia
