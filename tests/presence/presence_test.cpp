// Presence pings and the incoming poll through a real proxy to the demo site.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "credentials/auto_login.h"
#include "credentials/session_cookie.h"
#include "net/http_client.h"
#include "presence/presence.h"
#include "proxy/desktop_proxy.h"
#include "state/controller.h"
#include "support/demo_site.h"
#include "support/scripted_site.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicLoop, RunsAtOnceDoesNotPileUpAndStopsOnce) {
    std::atomic<int> runs{0};
    auto stop = startPeriodicLoop(10s, [&] { ++runs; });
    for (int i = 0; i < 100 && runs == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs, 1) << "the first action runs at once, not one interval later";
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { stop(); });
    for (auto& t : stoppers) t.join();
    stop();
    EXPECT_EQ(runs, 1);

    // Actions of 120 ms every 50 ms: ticks missed meanwhile collapse into one.
    std::atomic<int> slow{0};
    auto stopSlow = startPeriodicLoop(50ms, [&] {
        ++slow;
        std::this_thread::sleep_for(120ms);
    });
    std::this_thread::sleep_for(600ms);
    stopSlow();
    EXPECT_GE(slow.load(), 3);
    EXPECT_LE(slow.load(), 7) << "back-to-back actions, never a burst of missed ticks";

    // One stall of ten intervals (a slow answer, or a suspend the steady
    // clock ran through): one catch-up at once, then the cadence, never one
    // action per missed tick back to back.
    using SteadyClock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SteadyClock::time_point> starts;
    SteadyClock::time_point stallEnd;
    auto stopStalled = startPeriodicLoop(50ms, [&] {
        std::unique_lock lock(mu);
        starts.push_back(SteadyClock::now());
        if (starts.size() == 1) {
            lock.unlock();
            std::this_thread::sleep_for(500ms);
            lock.lock();
            stallEnd = SteadyClock::now();
        }
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return starts.size() > 1 && starts.back() >= stallEnd + 50ms; }));
    lock.unlock();
    stopStalled();
    // Within one interval of the stall's end: the catch-up and at most the
    // next tick of the cadence.
    const auto soon = std::count_if(starts.begin() + 1, starts.end(), [&](auto t) { return t < stallEnd + 50ms; });
    EXPECT_LE(soon, 2) << starts.size() << " actions in all";
}

TEST(PeriodicLoop, AnActionEndsItsOwnLoopAndTheOwnerJoinsIt) {
    std::promise<StopFunction> handed;
    // The action needs the stop function, which exists only once startPeriodicLoop has returned,
    // and the loop may run first: own.get() blocks until set_value. A shared_future can be copied
    // into the lambda and read more than once.
    std::shared_future<StopFunction> own = handed.get_future().share();
    // The lambda's capture holds a copy of this pointer, so use_count() shows whether an action
    // object is still alive.
    auto token = std::make_shared<int>(0);
    std::atomic<int> runs{0};
    auto stop = startPeriodicLoop(10ms, [&runs, own, token] {
        ++runs;
        own.get()(); // from the loop's own thread: ends the loop, cannot join
        // Keeps the action busy after it has ended its loop, giving the outside stop() a running
        // thread to wait for.
        std::this_thread::sleep_for(50ms);
    });
    handed.set_value(stop);
    for (int i = 0; i < 100 && runs == 0; ++i) std::this_thread::sleep_for(5ms);
    stop();
    EXPECT_EQ(runs, 1) << "the loop ended after the action that stopped it";
    // The outside stop joined the thread: the action (and its copy of the
    // token) is gone, not still running on a thread nobody waits for.
    EXPECT_EQ(token.use_count(), 1);
}

// Counts actions and lets the test wait for the n-th one without measuring
// time (the limit only keeps a broken loop from hanging the test).
struct CountedAction {
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    void operator()() {
        {
            std::lock_guard lock(mu);
            ++runs;
        }
        cv.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 30s, [&] { return runs >= n; });
    }
};

TEST(PeriodicLoop, AWakeOrABackoffRunsTheNextActionBeforeTheInterval) {
    WakeSignal wake;
    CountedAction counted;
    auto stop = startPeriodicLoop(1h, [&] { counted(); }, {.wake = &wake});
    ASSERT_TRUE(counted.waitFor(1));
    wake.notify(WakeReason::resumed);
    EXPECT_TRUE(counted.waitFor(2)) << "woken, the loop acts at once instead of an hour later";
    wake.notify(WakeReason::networkChanged);
    EXPECT_TRUE(counted.waitFor(3));
    stop();
    wake.notify(WakeReason::asked); // a stopped loop has left the signal

    // A backoff's wait replaces the interval for as long as it is given.
    CountedAction retried;
    std::atomic<int> asked{0};
    auto stopRetry = startPeriodicLoop(1h, [&] { retried(); }, {.retryDelay = [&]() -> std::optional<std::chrono::steady_clock::duration> {
        if (++asked <= 3) return std::chrono::steady_clock::duration::zero();
        return std::nullopt;
    }});
    EXPECT_TRUE(retried.waitFor(4)) << "three zero waits, then the hour";
    stopRetry();
    EXPECT_EQ(asked.load(), 4) << "asked once after each action";
}

// Which outcomes of a background request count against the site's reach.
TEST(SiteReach, OnlyFailuresToReachTheSiteCount) {
    enum Outcome { unreachable, reached, neither };
    struct Case {
        const char* name;
        Result<net::HttpResponse> result;
        Outcome outcome;
        const char* reason; // the "site unreachable" line's reason
    };
    const auto response = [](int status, std::string body) { return net::HttpResponse{status, {}, std::move(body)}; };
    // A real exchange with a site that sends `answer` and closes.
    const auto exchange = [](std::string answer) {
        test::ScriptedSite site([answer](test::asio::ip::tcp::socket& s) {
            test::ScriptedSite::readHead(s);
            test::ScriptedSite::send(s, answer);
        });
        return net::httpSend({"GET", site.url() + "/api/chat/incoming", {}, {}}, {.timeout = 10s});
    };
    const std::vector<Case> cases = {
        {"connect refused", fail(Error::ofKind(Error::Kind::unreachable, Error("dial tcp 127.0.0.1:9: connection refused"))),
         unreachable, "dial tcp 127.0.0.1:9: connection refused"},
        {"time limit", fail(Error::wrap("GET \"x\"", Error("time limit exceeded", Error::Kind::timedOut))), unreachable,
         "GET \"x\": time limit exceeded"},
        {"the proxy could not reach the site", response(502, "Morvia desktop proxy error.\n"), unreachable,
         "GET /api/chat/incoming: 502 Morvia desktop proxy error."},
        {"the site's own 502", response(502, "<h1>Bad gateway</h1>"), reached, nullptr},
        {"a refused session", response(401, "{}"), reached, nullptr},
        {"a reply that does not parse", response(200, "<html>"), reached, nullptr},
        {"a redirect loop", fail(Error("GET \"x\": stopped after 10 redirects")), neither, nullptr},
        {"closed without an answer", exchange(""), unreachable, nullptr},
        {"closed in the middle of an answer", exchange("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), unreachable,
         nullptr},
        {"an answer that is not HTTP", exchange("SSH-2.0-OpenSSH_9.2\r\n\r\n"), neither, nullptr},
    };
    const auto t0 = Reachability::Clock::time_point{} + 100s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ControllerFixture fx;
        Reachability fresh;
        noteSiteReach(fresh, c.result, "GET /api/chat/incoming", t0);
        EXPECT_EQ(fresh.unreachable(), c.outcome == unreachable);
        if (c.reason != nullptr) {
            EXPECT_NE(fx.logText().find(std::string("] site unreachable: ") + c.reason + "\n"), std::string::npos)
                << fx.logText();
        }
        Reachability failing;
        failing.failed(t0, "earlier");
        noteSiteReach(failing, c.result, "GET /api/chat/incoming", t0 + 3s);
        EXPECT_EQ(failing.unreachable(), c.outcome != reached) << "only an answer from the site ends a run";
    }
}

// Records what a poll asks of the window. hidden decides the answer of needsIncomingReveal;
// reveals and announced are read by the test after the poll has returned.
struct FakeWindow : IncomingRequestWindow {
    std::atomic<bool> hidden{true};
    std::atomic<int> reveals{0};
    bool needsIncomingReveal() override { return hidden; }
    void revealIncomingChat() override { ++reveals; }
    std::vector<std::string> announced;
    void announceIncoming(std::string_view kind, std::string_view text) override {
        announced.push_back(std::string(kind) + " | " + std::string(text));
    }
};

struct Presence : testing::Test, test::SettingsHome {
    DesktopClient& client = fx.client();
    PresenceState& presence = client.presence;
    test::DemoSite site;
    test::EnvOverride local{"PELLMAR_DESKTOP_LOCAL_SERVER", "1"};
    proxy::DesktopProxyHandle proxy;

    void SetUp() override {
        ASSERT_TRUE(c.loadSettings());
        ASSERT_TRUE(c.updateTenantSelection(""));
        proxy = proxy::startDesktopProxy(client.proxyLink, site.url()).value();
        c.setProxyURL(proxy.url);
        c.setProxyAccessCookie(proxy.accessCookie);
    }
    void TearDown() override { proxy.shutdown(); }

    size_t count(std::string_view what) const { return test::countOccurrences(site.logText(), what); }
    // Talks to the site directly, not through the proxy, so no access cookie is needed.
    void queue(const std::string& json) {
        auto r = net::httpSend({"POST", site.url() + "/__demo/incoming", {{"Content-Type", "application/json"}}, json},
                               {.timeout = 5s});
        ASSERT_TRUE(r && r->status == 200);
    }
    void clearQueue() {
        ASSERT_TRUE(net::httpSend({"POST", site.url() + "/__demo/incoming/clear", {}, {}}, {.timeout = 5s}));
    }
};

TEST(IncomingReply, Parsing) {
    struct Case {
        const char* body;
        std::optional<int64_t> id; // nothing: the reply is unreadable
    };
    // An id of 0 is a readable reply with no request in it; nullopt is a reply that cannot be
    // used. The poll treats the two differently: 0 resets the remembered id, an unreadable reply
    // leaves it.
    const auto cases = std::to_array<Case>({
        {R"({"request":{"id":7,"kind":" chat ","sender_name":"Grace"}})", 7},
        {R"({"request":null})", 0},
        {R"({})", 0},
        {R"({"request":{"id":9223372036854775807}})", INT64_MAX},
        {R"({"request":{"id":9223372036854775808}})", std::nullopt}, // would wrap to a negative id
        {R"({"request":{"id":1.5}})", std::nullopt},
        {R"({"request":{"id":"7"}})", std::nullopt},
        {R"({"request":{"id":7,"room_name":3}})", std::nullopt},
        {R"({"request":[]})", std::nullopt},
        {R"([])", std::nullopt},
        {"not json", std::nullopt},
    });
    for (const auto& c : cases) {
        const auto got = parseIncomingRequestReply(c.body);
        ASSERT_EQ(got.has_value(), c.id.has_value()) << c.body;
        if (got) {
            EXPECT_EQ(got->id, *c.id) << c.body;
        }
    }
    EXPECT_EQ(parseIncomingRequestReply(R"({"request":{"id":7,"kind":" chat "}})")->kind, "chat");
}

TEST_F(Presence, HeartbeatPingsAtOnceOnlyWithASession) {
    auto stop = startNativePresenceHeartbeat(presence);
    std::this_thread::sleep_for(400ms);
    stop();
    EXPECT_EQ(count("POST /api/mobile/ping"), 0u) << "no session, no request";

    setSavedSession(c, performCredentialLogin(site.url(), "ann@example.com", "morvia-demo").value());
    auto stop2 = startNativePresenceHeartbeat(presence);
    for (int i = 0; i < 100 && count("POST /api/mobile/ping") == 0; ++i) std::this_thread::sleep_for(20ms);
    stop2();
    EXPECT_EQ(count("POST /api/mobile/ping HTTP/1.1\" 204"), 1u) << site.logText();
}

TEST_F(Presence, ACapturedSessionStartsAPing) {
    // A sign-in through the proxy stores the session and pings at once.
    auto req = proxy::desktopProxyRequest(c.desktopProxyURL(), c.desktopProxyAccessCookie(), "POST", "/login");
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = "email=ann%40example.com&password=morvia-demo&next=%2Fnews";
    ASSERT_EQ(net::httpSend(req, {.timeout = 5s}).value().status, 303);
    for (int i = 0; i < 100 && count("POST /api/mobile/ping") == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count("POST /api/mobile/ping HTTP/1.1\" 204"), 1u) << site.logText();

    // A burst of captures (a site that sets the session on every answer, or
    // a ping whose answer sets it again) asks for one more ping at most, and
    // not before 10 s have passed.
    const std::string session = savedSession(c);
    for (int i = 0; i < 20; ++i) {
        client.proxyLink.captureSession({"halvorind_session=" + session}, c.currentTenantSlug());
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("POST /api/mobile/ping"), 1u) << site.logText();
    // That one comes once they have, alone.
    for (int i = 0; i < 1000 && count("POST /api/mobile/ping") < 2; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("POST /api/mobile/ping HTTP/1.1\" 204"), 2u) << site.logText();
}

TEST_F(Presence, PollRevealsEachNewRequestOnce) {
    FakeWindow window;
    pollNativeIncomingRequest(presence, window);
    EXPECT_EQ(count("/api/chat/incoming"), 0u) << "no session, no request";

    setSavedSession(c, performCredentialLogin(site.url(), "ann@example.com", "morvia-demo").value());
    queue(R"({"id": 41, "kind": "video_call", "sender_name": " Ann ", "group_name": "Team", "room_name": "Standup"})");
    pollNativeIncomingRequest(presence, window);
    pollNativeIncomingRequest(presence, window);
    EXPECT_EQ(window.reveals, 1);
    EXPECT_EQ(window.announced, (std::vector<std::string>{"video_call | Ann wants to talk in Standup"}));
    EXPECT_EQ(presence.lastIncomingRequestID, 41);
    const std::string log = fx.logText();
    EXPECT_NE(log.find("] native incoming request detected: id=41 kind=video_call sender=Ann group=Team room=Standup\n"),
              std::string::npos)
        << log;

    clearQueue();
    pollNativeIncomingRequest(presence, window);
    EXPECT_EQ(presence.lastIncomingRequestID, 0) << "an empty reply resets the remembered id";
    queue(R"({"id": 41, "kind": "chat"})");
    pollNativeIncomingRequest(presence, window);
    EXPECT_EQ(window.reveals, 2) << "an id that comes back is new again";

    // Seen while the window is in front: remembered, not revealed later.
    clearQueue();
    window.hidden = false;
    queue(R"({"id": 42, "kind": "chat"})");
    pollNativeIncomingRequest(presence, window);
    window.hidden = true;
    pollNativeIncomingRequest(presence, window);
    EXPECT_EQ(window.reveals, 2);
    EXPECT_EQ(fx.logText().find("id=42"), std::string::npos);

    // Unreadable replies change nothing.
    for (const char* bad : {R"({"id": "43"})", R"({"id": 43.5})", R"({"id": 44, "kind": 7})"}) {
        clearQueue();
        queue(bad);
        pollNativeIncomingRequest(presence, window);
        EXPECT_EQ(presence.lastIncomingRequestID, 42) << bad;
    }
    clearQueue();
    queue(R"({"id": -3})");
    pollNativeIncomingRequest(presence, window);
    EXPECT_EQ(presence.lastIncomingRequestID, 0);
    EXPECT_EQ(window.reveals, 2);

    // The site ended the session: 401 changes nothing.
    setSavedSession(c, "ended-session");
    presence.lastIncomingRequestID = 7;
    pollNativeIncomingRequest(presence, window);
    EXPECT_EQ(presence.lastIncomingRequestID, 7);
}

// The site goes away behind the client's own proxy: the poll sees the
// proxy's 502, and the one line it logs names it; the site back, one line
// says so and those waiting for the site are told once. A check now wakes
// the heartbeat at once.
TEST_F(Presence, ThePollTellsWhenTheSiteIsOutOfReachAndBack) {
    std::mutex mu;
    std::vector<WakeReason> told;
    const auto id = client.wakeEvents.subscribe([&](WakeReason reason) {
        std::lock_guard lock(mu);
        told.push_back(reason);
    });
    setSavedSession(c, performCredentialLogin(site.url(), "ann@example.com", "morvia-demo").value());
    const int closedPort = net::reserveLoopbackPort().value();
    auto away = proxy::startDesktopProxy(client.proxyLink, "http://127.0.0.1:" + std::to_string(closedPort)).value();
    c.setProxyURL(away.url);
    c.setProxyAccessCookie(away.accessCookie);
    FakeWindow window;
    pollNativeIncomingRequest(presence, window);
    pollNativeIncomingRequest(presence, window);
    away.shutdown();
    EXPECT_EQ(test::countOccurrences(fx.logText(), "] site unreachable: GET /api/chat/incoming: 502 Morvia desktop proxy error.\n"), 1u)
        << fx.logText();
    EXPECT_TRUE(presence.siteReach.unreachable());

    c.setProxyURL(proxy.url);
    c.setProxyAccessCookie(proxy.accessCookie);
    pollNativeIncomingRequest(presence, window);
    pollNativeIncomingRequest(presence, window);
    EXPECT_FALSE(presence.siteReach.unreachable());
    EXPECT_EQ(test::countOccurrences(fx.logText(), "] site reachable again after "), 1u) << fx.logText();
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(told, std::vector<WakeReason>{WakeReason::siteBack});
    }
    client.wakeEvents.unsubscribe(id);

    auto stop = startNativePresenceHeartbeat(presence);
    for (int i = 0; i < 500 && count("POST /api/mobile/ping") < 1; ++i) std::this_thread::sleep_for(20ms);
    client.checkNow(WakeReason::resumed);
    for (int i = 0; i < 500 && count("POST /api/mobile/ping") < 2; ++i) std::this_thread::sleep_for(20ms);
    stop();
    EXPECT_EQ(count("POST /api/mobile/ping"), 2u) << "the wake pinged at once, not 45 s later";
}

} // namespace
} // namespace morvia
