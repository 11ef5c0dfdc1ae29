// The start-up sequence with stand-in facilities: what is built and in which
// order, what each early failure releases (exactly what exists, in reverse
// order), the second-instance outcome, and the server-exit watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/client.h"
#include "app/log_file.h"
#include "app/startup.h"
#include "communities/chooser.h"
#include "communities/tenant.h"
#include "core/log.h"
#include "platform/files/paths.h"
#include "platform/net/network_proxy.h"
#include "resources/resources.h"
#include "shell/bridge.h"
#include "shell/shell_window.h"
#include "state/controller.h"
#include "support/shell_fakes.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

class RecordingLock final : public platform::InstanceLock {
public:
    explicit RecordingLock(std::vector<std::string>& trace) : trace_(trace) {}
    void release() override {
        if (!released_) trace_.push_back("release mutex");
        released_ = true;
    }

private:
    std::vector<std::string>& trace_;
    bool released_ = false;
};

class StandInProcess final : public platform::Process {
public:
    Status wait() override { return {}; }
    void interrupt() override {}
    void terminate() override {}
    int64_t pid() const override { return 4242; }
};

enum class FailAt { nothing, lock, log, upstream, proxy, webView };

// One start-up with every facility replaced; `trace` gets one entry per
// facility call and per cleanup.
struct StartupRun {
    test::TempDir root;
    test::TempDir home;
    test::EnvOverride xdg{"XDG_CONFIG_HOME", platform::pathToUtf8(home.path())};
    test::EnvOverride appData{"AppData", platform::pathToUtf8(home.path())};
    std::vector<std::string> trace;
    std::vector<std::string> boxes;
    test::FakeWindowSystem windows;
    std::shared_ptr<test::FakeWebView> view = std::make_shared<test::FakeWebView>();
    std::shared_ptr<test::FakeTray> tray = std::make_shared<test::FakeTray>();
    std::shared_ptr<ExitNotification> serverExit = std::make_shared<ExitNotification>();
    bool localServer = true;
    bool alreadyRunning = false;
    FailAt failAt = FailAt::nothing;
    // Runs inside the upstream step (the local server's readiness wait).
    std::function<void(const std::atomic<bool>*)> duringUpstream;
    std::function<void(appController&)> duringAutoLogin;
    TerminationRequests termination;
    DesktopClient* client = nullptr;
    ShellWindow* shell = nullptr;
    StartupFacilities f;

    StartupRun() {
        test::writeText(root / "app.py", "");
        test::writeText(root / "static" / "app.js", "");
        f.acquireLock = [this]() -> Result<platform::LockOutcome> {
            trace.push_back("lock");
            if (failAt == FailAt::lock) return fail("could not acquire single-instance lock: denied");
            if (alreadyRunning) return platform::LockOutcome{platform::AlreadyRunning{}};
            return platform::LockOutcome{std::make_unique<RecordingLock>(trace)};
        };
        f.openLog = [this](const std::filesystem::path& dir) -> Result<std::shared_ptr<LogFile>> {
            trace.push_back("open log");
            if (failAt == FailAt::log) return fail("could not open the log: denied");
            return openLogFile(dir);
        };
        f.closeLog = [this](LogFile& log) {
            trace.push_back("close log");
            log.close();
        };
        f.ensureStartupRegistration = [this](appController&) { trace.push_back("startup registration"); };
        f.claimIdentity = [this] { trace.push_back("identity"); };
        f.resolveUpstream = [this](const std::filesystem::path&, const std::shared_ptr<platform::OutputFile>&,
                                   const std::atomic<bool>* cancelled, const SiteAddress&) -> Result<UpstreamSelection> {
            trace.push_back("upstream");
            if (duringUpstream) duringUpstream(cancelled);
            if (failAt == FailAt::upstream) return fail("the Morvia server exited before it became ready");
            if (!localServer) return UpstreamSelection{"https://www.morvia.chat", nullptr, nullptr};
            return UpstreamSelection{"http://127.0.0.1:5000", std::make_shared<StandInProcess>(), serverExit};
        };
        f.stopServer = [this](const std::shared_ptr<platform::Process>&) { trace.push_back("stop server"); };
        f.startProxy = [this](proxy::ProxyState&, std::string_view,
                              const std::atomic<bool>*) -> Result<proxy::DesktopProxyHandle> {
            trace.push_back("proxy");
            if (failAt == FailAt::proxy) return fail("could not start local desktop proxy: in use");
            return proxy::DesktopProxyHandle{"http://127.0.0.1:4000", "127.0.0.1:4000", "morvia_desktop_access=00",
                                      "http://127.0.0.1:4000/__desktop/bootstrap?token=ab",
                                      [this] { trace.push_back("shut proxy down"); }};
        };
        f.autoLogin = [this](appController& c, std::string_view, const std::atomic<bool>*) {
            trace.push_back("auto sign-in");
            if (duringAutoLogin) duringAutoLogin(c);
        };
        f.startHeartbeat = [this](PresenceState&) -> StopFunction {
            trace.push_back("heartbeat");
            return [this] { trace.push_back("stop heartbeat"); };
        };
        f.startPoll = [this](PresenceState&, std::shared_ptr<IncomingRequestWindow>) -> StopFunction {
            trace.push_back("poll");
            return [this] { trace.push_back("stop poll"); };
        };
        f.startTray = [this](platform::TrayHandlers) -> Result<std::shared_ptr<platform::Tray>> {
            trace.push_back("tray");
            return tray;
        };
        f.createWebView = [this](const platform::WebViewOptions& options) -> Result<std::shared_ptr<platform::WebView>> {
            trace.push_back(options.developerTools ? "web view with developer tools" : "web view");
            if (failAt == FailAt::webView) return fail("no display");
            return view;
        };
        f.showInfoBox = [this](uintptr_t, std::string_view title, std::string_view text) {
            boxes.push_back(std::string(title) + ": " + std::string(text));
        };
        f.uiLoopEnded = [this] { trace.push_back("loop ended"); };
        f.windowSystem = &windows;
        f.uninstall.confirm = [](uintptr_t, std::string_view, std::string_view) { return false; };
        // The stand-ins write the end of their lives into the same trace.
        view->trace = &trace;
        tray->trace = &trace;
        termination.endProcess = [this] { trace.push_back("end process"); };
        // The stand-in tray's quit is recorded through its counter.
        view->onRun = [this] { trace.push_back("run loop"); };
    }
    ~StartupRun() {
        // The client's parts and its shell are never released; the shutdown
        // stopped their tasks, so none outlives this run's stand-ins. In the
        // client the termination requests keep the shell to the end; here
        // lists that live as long do, so leak checkers see them held.
        static auto* kept = new std::vector<DesktopClient*>();
        if (client) kept->push_back(client);
        static auto* keptShells = new std::vector<ShellWindow*>();
        if (shell) keptShells->push_back(shell);
    }

    Status start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = std::move(extra);
        args.push_back(platform::pathToUtf8(root.path()));
        return run(args, f, &client, &termination, &shell);
    }
    std::string logText() const { return test::readText(root / "windowsapp" / "morvia-windowsapp.log"); }

    // The entries after the first "loop ended".
    std::vector<std::string> cleanups() const {
        auto it = std::find(trace.begin(), trace.end(), "loop ended");
        return {it == trace.end() ? trace.end() : it + 1, trace.end()};
    }
};

TEST(Startup, HasFlag) {
    EXPECT_TRUE(hasFlag({"  --HIDDEN "}, "--hidden"));
    EXPECT_TRUE(hasFlag({"/root", "--Hidden"}, "--hidden"));
    EXPECT_FALSE(hasFlag({"--hidden-window", "hidden", "-hidden"}, "--hidden"));
    EXPECT_FALSE(hasFlag({}, "--hidden"));
}

TEST(Startup, FullRunBuildsInOrderAndShutsDownInReverse) {
    StartupRun s;
    s.view->onRun = [&s] {
        s.trace.push_back("run loop");
        // Tray work happened before the loop; the window is placed and shown.
        EXPECT_EQ(s.client->state.desktopProxyURL(), "http://127.0.0.1:4000");
        EXPECT_EQ(s.client->state.desktopProxyAccessCookie(), "morvia_desktop_access=00");
        EXPECT_EQ(s.shell->hwnd, 0x77u);
        EXPECT_TRUE(s.windows.events.has_value()) << "window hook installed";
    };
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.trace, (std::vector<std::string>{
                           "lock", "open log", "identity", "startup registration", "upstream", "proxy",
                           "auto sign-in",
                           "heartbeat", "poll", "tray", "web view", "run loop", "loop ended",
                           // cleanups, reverse of acquisition
                           "destroy web view", "quit tray", "stop poll", "stop heartbeat", "shut proxy down",
                           "stop server", "close log", "release mutex"}));
    EXPECT_EQ(s.tray->quits, 1);
    EXPECT_EQ(s.view->calls,
              (std::vector<std::string>{"bind desktopIncomingRequest/2", "bind desktopIncomingText/2",
                                        "bind desktopShowNotification/3", "bind desktopRefreshLayout/0",
                                        "init " + std::to_string(desktopBridgeScript().size()),
                                        "init " + std::to_string(resources::notificationsScript.size()),
                                        "title Morvia Community", "size 1460x980",
                                        "navigate http://127.0.0.1:4000/__desktop/bootstrap?token=ab", "run",
                                        "destroy"}));
    const std::string log = s.logText();
    EXPECT_NE(log.find("desktop upstream mode: local server (http://127.0.0.1:5000)"), std::string::npos);
    EXPECT_EQ(s.windows.moves.at(0), (windowBounds{288, 104, 1344, 832})) << "placed before it is shown";
    EXPECT_TRUE(s.boxes.empty());
}

// The machine woke, the network changed or the site is back: the saved
// session may have expired meanwhile, so it is checked (and signed in again)
// on the task runner. The client's own check-now is not such a reason.
TEST(Startup, AWakeChecksTheSessionAgain) {
    StartupRun s;
    std::atomic<int> checks{0};
    s.duringAutoLogin = [&checks](appController&) { ++checks; };
    const auto reach = [&checks](int n) {
        for (int i = 0; i < 500 && checks.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return checks.load();
    };
    s.view->onRun = [&] {
        ASSERT_EQ(checks.load(), 1) << "the start's own";
        s.client->checkNow(WakeReason::asked); // decided before notify returns: nothing posted
        s.client->checkNow(WakeReason::resumed);
        EXPECT_EQ(reach(2), 2);
        s.client->checkNow(WakeReason::networkChanged);
        EXPECT_EQ(reach(3), 3);
        s.client->wakeEvents.notify(WakeReason::siteBack);
        EXPECT_EQ(reach(4), 4);
    };
    ASSERT_TRUE(s.start());
    EXPECT_EQ(checks.load(), 4);
}

// A policy's site address is decided at start and kept as a value: the
// upstream, the sign-in's address and the saved secrets' site follow it
// while the environment names another site, which stays as it was.
TEST(Startup, APolicySiteAddressIsAValueTheEnvironmentKeepsItsOwn) {
    StartupRun s;
    s.localServer = false;
    test::EnvOverride local{"PELLMAR_DESKTOP_LOCAL_SERVER", std::nullopt};
    test::EnvOverride site{"MORVIA_PUBLIC_BASE_URL", "https://www.elsewhere.test"};
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", std::nullopt};
    s.f.readPolicies = [] {
        return std::vector<Result<platform::PolicySource>>{platform::PolicySource{
            "HKLM\\SOFTWARE\\Policies\\Morvia\\Community",
            {{"SiteAddress", std::string("https://www.example.org")}, {"Community", std::string("club")}}}};
    };
    std::string upstreamSite;
    auto resolve = s.f.resolveUpstream;
    s.f.resolveUpstream = [&upstreamSite, resolve](const std::filesystem::path& root,
                                                   const std::shared_ptr<platform::OutputFile>& out,
                                                   const std::atomic<bool>* cancelled, const SiteAddress& where) {
        upstreamSite = hostedDesktopAppURL(where).value_or("not valid");
        return resolve(root, out, cancelled, where);
    };
    s.view->onRun = [&s] {
        s.trace.push_back("run loop");
        EXPECT_EQ(s.client->state.currentHostedDesktopAppURL().value(), "https://club.example.org");
        EXPECT_EQ(s.client->state.secretSiteOf("club"), "https://club.example.org");
        EXPECT_EQ(platform::getEnv("MORVIA_PUBLIC_BASE_URL"), "https://www.elsewhere.test");
    };
    ASSERT_TRUE(s.start());
    EXPECT_EQ(upstreamSite, "https://www.example.org");
    EXPECT_EQ(platform::getEnv("MORVIA_PUBLIC_BASE_URL"), "https://www.elsewhere.test");
}

// The policy's site also names the communities: their slugs, labels and
// hosts, the chooser's page and the policy's own community are read under
// the base domain it implies while the environment names another one,
// which start-up leaves as it was. Under the environment's "elsewhere.test"
// the policy's "elsewhere" would be the main community's alias, not a
// community's name.
TEST(Startup, APolicySiteAddressNamesTheCommunitiesTheEnvironmentKeepsItsDomain) {
    StartupRun s;
    s.localServer = false;
    test::EnvOverride local{"PELLMAR_DESKTOP_LOCAL_SERVER", std::nullopt};
    test::EnvOverride site{"MORVIA_PUBLIC_BASE_URL", "https://www.elsewhere.test"};
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", "elsewhere.test"};
    constexpr char kWhere[] = "HKLM\\SOFTWARE\\Policies\\Morvia\\Community";
    s.f.readPolicies = [&] {
        return std::vector<Result<platform::PolicySource>>{platform::PolicySource{
            kWhere,
            {{"Community", std::string("elsewhere")}, {"SiteAddress", std::string("https://www.example.org")}}}};
    };
    s.view->onRun = [&s] {
        s.trace.push_back("run loop");
        const appController& state = s.client->state;
        EXPECT_EQ(state.currentTenantSlug(), "elsewhere");
        EXPECT_EQ(state.currentHostedDesktopAppURL().value(), "https://elsewhere.example.org");
        EXPECT_EQ(normalizeTenantSlugInput("shop.example.org", state.site), "shop");
        EXPECT_EQ(normalizeTenantSlugInput("example", state.site), "");
        EXPECT_EQ(communityHostLabel("shop", state.site), "shop.example.org");
        EXPECT_EQ(communityDisplayLabel("", state.site), "Example");
        EXPECT_EQ(tenantSessionKey("www.example.org", state.site), "__default__");
        // The proxy's chooser previews the community on the policy's site.
        auto page = handleLocalDesktopRoute(s.client->state, {"GET", "/__desktop/tenant", "", ""},
                                            s.client->proxyLink.site());
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find("elsewhere.example.org"), std::string::npos) << page->body;
        EXPECT_EQ(page->body.find("elsewhere.test"), std::string::npos) << page->body;
        EXPECT_EQ(platform::getEnv("MORVIA_TENANT_BASE_DOMAIN"), "elsewhere.test");
    };
    ASSERT_TRUE(s.start());
    EXPECT_NE(s.logText().find(std::string("] policy applied: Community = elsewhere (") + kWhere + ")\n"),
              std::string::npos)
        << s.logText();
    EXPECT_EQ(platform::getEnv("MORVIA_TENANT_BASE_DOMAIN"), "elsewhere.test");
}

// The administrator's policies are read first, each logged as applied or
// ignored, and decide before what they decide is used: the site, the
// community, the proxy (over the command line's), the start at sign-in.
TEST(Startup, PoliciesDecideBeforeTheirChoicesAreUsed) {
    StartupRun s;
    test::EnvOverride site{"MORVIA_PUBLIC_BASE_URL", std::nullopt};
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", std::nullopt};
    constexpr char kWhere[] = "HKLM\\SOFTWARE\\Policies\\Morvia\\Community";
    s.f.readPolicies = [&] {
        return std::vector<Result<platform::PolicySource>>{platform::PolicySource{
            kWhere,
            {{"SiteAddress", std::string("https://www.example.org")}, {"Community", std::string("club")},
             {"StartAtSignIn", int64_t{0}}, {"Proxy", std::string("http://proxy.corp.example:3128")},
             {"AutoUpdate", std::string("off")}}}};
    };
    s.view->onRun = [&s] {
        s.trace.push_back("run loop");
        EXPECT_FALSE(s.client->state.startAtSignIn());
        EXPECT_EQ(s.client->state.currentTenantSlug(), "club");
        EXPECT_EQ(s.client->state.currentHostedDesktopAppURL().value(), "https://club.example.org");
    };
    ASSERT_TRUE(s.start({"--proxy", "http://other.example:8080"}));
    (void)platform::configureNetworkProxy({});
    const std::string log = s.logText();
    for (const std::string& line : {
             std::string("policy applied: SiteAddress = https://www.example.org (") + kWhere + ")",
             std::string("policy applied: Community = club (") + kWhere + ")",
             std::string("policy applied: StartAtSignIn = off (") + kWhere + ")",
             std::string("policy applied: Proxy = http://proxy.corp.example:3128 (") + kWhere + ")",
             std::string("policy ignored: AutoUpdate in ") + kWhere + ": 0 or 1 is expected, not text",
             std::string("proxy setting from the command line ignored: a policy sets the proxy"),
             std::string("network proxy: http://proxy.corp.example:3128 (from the policy)")}) {
        EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(s.client->state.policies.autoUpdate, std::nullopt);
    EXPECT_LT(log.find("policy applied"), log.find("network proxy:"));
}

TEST(Startup, EarlyFailuresReleaseExactlyWhatExists) {
    struct Case {
        FailAt failAt;
        std::string error;
        std::vector<std::string> cleanups;
    };
    const Case cases[] = {
        {FailAt::lock, "could not acquire single-instance lock: denied", {}},
        {FailAt::log, "could not open the log: denied", {"release mutex"}},
        {FailAt::upstream, "the Morvia server exited before it became ready", {"close log", "release mutex"}},
        {FailAt::proxy, "could not start local desktop proxy: in use", {"stop server", "close log", "release mutex"}},
        {FailAt::webView,
         "could not create the embedded browser window: no display",
         {"quit tray", "stop poll", "stop heartbeat", "shut proxy down", "stop server", "close log",
          "release mutex"}},
    };
    for (const auto& k : cases) {
        StartupRun s;
        s.failAt = k.failAt;
        const Status outcome = s.start();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), k.error);
        EXPECT_EQ(s.cleanups(), k.cleanups) << k.error;
        // The tray exists only in the last case, and is ended first there.
        EXPECT_EQ(s.tray->quits, k.failAt == FailAt::webView ? 1 : 0) << k.error;
        EXPECT_EQ(std::count(s.trace.begin(), s.trace.end(), "run loop"), 0);
    }
}

TEST(Startup, AnotherInstanceIsNoError) {
    for (const bool hidden : {false, true}) {
        StartupRun s;
        s.alreadyRunning = true;
        ASSERT_TRUE(s.start(hidden ? std::vector<std::string>{"--HIDDEN"} : std::vector<std::string>{}));
        EXPECT_EQ(s.trace, (std::vector<std::string>{"lock", "loop ended"})) << "nothing opened, nothing logged";
        if (hidden) {
            EXPECT_TRUE(s.boxes.empty());
        } else {
            EXPECT_EQ(s.boxes, std::vector<std::string>{
                                   "Morvia already running: Morvia Community is already running in the system "
                                   "tray.\n\nStop the version in the system tray and try again."});
        }
    }
}

// A termination request (SIGTERM, SIGINT, the session ending) ends the
// start-up promptly in every phase and unwinds exactly what exists.
TEST(Startup, TerminationRequestsEndTheStartUpInEveryPhase) {
    enum class Phase { beforeStart, readinessWait, autoLogin };
    struct Case {
        Phase phase;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {Phase::beforeStart,
         {"lock", "open log", "identity", "startup registration", "loop ended", "close log", "release mutex"}},
        {Phase::readinessWait,
         {"lock", "open log", "identity", "startup registration", "upstream", "cancel seen", "stop server", "loop ended",
          "close log", "release mutex"}},
        {Phase::autoLogin,
         {"lock", "open log", "identity", "startup registration", "upstream", "proxy", "auto sign-in", "loop ended",
          "shut proxy down", "stop server", "close log", "release mutex"}},
    };
    for (const auto& k : cases) {
        StartupRun s;
        if (k.phase == Phase::beforeStart) s.termination.request();
        s.duringUpstream = [&s, &k](const std::atomic<bool>* cancelled) {
            if (k.phase != Phase::readinessWait) return;
            // From another thread, as the signal arrives; the wait watches
            // the flag it was given.
            std::thread([&s] { s.termination.request(); }).join();
            for (int i = 0; i < 200 && !(cancelled && cancelled->load()); ++i) std::this_thread::sleep_for(5ms);
            if (cancelled && cancelled->load()) s.trace.push_back("cancel seen");
        };
        s.duringAutoLogin = [&s, &k](appController&) {
            if (k.phase == Phase::autoLogin) std::thread([&s] { s.termination.request(); }).join();
        };
        ASSERT_TRUE(s.start()) << "asked to end is no failure";
        EXPECT_EQ(s.trace, k.trace) << static_cast<int>(k.phase);
        EXPECT_TRUE(s.boxes.empty());
    }
}

TEST(Startup, TerminationWhileTheAlreadyRunningBoxIsOpenEndsTheProcess) {
    StartupRun s;
    s.alreadyRunning = true;
    s.f.showInfoBox = [&s](uintptr_t, std::string_view, std::string_view) {
        s.trace.push_back("box open");
        s.termination.request();
    };
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.trace, (std::vector<std::string>{"lock", "box open", "end process", "loop ended"}));
}

TEST(Startup, HiddenStartHidesTheWindow) {
    StartupRun s;
    s.localServer = false;
    ASSERT_TRUE(s.start({"--hidden"}));
    EXPECT_TRUE(s.shell->windowHidden.load());
    EXPECT_NE(s.logText().find("desktop upstream mode: hosted site (https://www.morvia.chat)"), std::string::npos);
    EXPECT_EQ(std::count(s.trace.begin(), s.trace.end(), "stop server"), 0);
}

TEST(Startup, UnreadableSettingsAreLoggedAndTheStartGoesOn) {
    StartupRun s;
    test::writeText(s.home / "morvia" / "chat.settings", "{not json");
    ASSERT_TRUE(s.start());
    EXPECT_NE(s.logText().find("settings load failed: "), std::string::npos);
    EXPECT_FALSE(s.client->state.isTenantConfigured());
}

TEST(Startup, ServerExitWatcher) {
    // Exit status 0 later: the client keeps running.
    {
        StartupRun s;
        s.view->onRun = [&s] {
            s.serverExit->deliver({});
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(s.shell->quitting());
        };
        ASSERT_TRUE(s.start());
    }
    // A failure ends the client through quit.
    StartupRun s;
    s.view->onRun = [&s] {
        s.serverExit->deliver(std::unexpected(Error("exit status 3")));
        // Plays the UI loop until the queued termination has run.
        for (int i = 0; i < 500 && !s.view->terminated; ++i) {
            s.view->runQueued();
            std::this_thread::sleep_for(10ms);
        }
    };
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(s.shell->quitting());
    EXPECT_TRUE(s.view->terminated);
    EXPECT_NE(s.logText().find("python server exited unexpectedly: exit status 3"), std::string::npos) << s.logText();
}

} // namespace
} // namespace morvia
