// Presence pings and the incoming poll through a real proxy to the demo site.
#include <gtest/gtest.h>

#include <array>

#include <atomic>
#include <future>
#include <thread>

#include "credentials/auto_login.h"
#include "net/http_client.h"
#include "presence/presence.h"
#include "proxy/desktop_proxy.h"
#include "state/controller.h"
#include "support/demo_site.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

// Stopping is tried the hard way: four threads call the same stop function together and a fifth
// call follows, so it must bear concurrent and repeated use.
TEST(PeriodicLoop, RunsAtOnceDoesNotPileUpAndStopsOnce) {
    std::atomic<int> runs{0};
    // At a 10 s interval a second tick falls outside this test, so a count above one would mean an
    // extra run at the start or while stopping.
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
    // Back to back, 120 ms actions fit about five times into 600 ms; the bounds of 3 and 7 leave
    // room for an uneven scheduler.
    std::this_thread::sleep_for(600ms);
    stopSlow();
    EXPECT_GE(slow.load(), 3);
    EXPECT_LE(slow.load(), 7) << "back-to-back actions, never a burst of missed ticks";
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
    test::DemoSite site;
    test::EnvOverride local{"PELLMAR_DESKTOP_LOCAL_SERVER", "1"};
    DesktopProxyHandle proxy;

    // The controller gets the proxy's address and cookie after the start, since both come from the
    // handle. A failed start throws from value() and ends the test here.
    void SetUp() override {
        ASSERT_TRUE(c.loadSettings());
        ASSERT_TRUE(c.updateTenantSelection(""));
        proxy = startDesktopProxy(c, site.url()).value();
        c.setProxyURL(proxy.url);
        c.setProxyAccessCookie(proxy.accessCookie);
    }
    // Runs before the members are destroyed, so the proxy stops while its upstream site is still
    // there.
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
    auto stop = startNativePresenceHeartbeat(c);
    std::this_thread::sleep_for(400ms);
    stop();
    EXPECT_EQ(count("POST /api/mobile/ping"), 0u) << "no session, no request";

    c.setSavedSession(performCredentialLogin(site.url(), "ann@example.com", "morvia-demo").value());
    auto stop2 = startNativePresenceHeartbeat(c);
    for (int i = 0; i < 100 && count("POST /api/mobile/ping") == 0; ++i) std::this_thread::sleep_for(20ms);
    stop2();
    // With the closing quote and 204 in the pattern, only a ping the site accepted counts, not one
    // it refused.
    EXPECT_EQ(count("POST /api/mobile/ping HTTP/1.1\" 204"), 1u) << site.logText();
}

TEST_F(Presence, ACapturedSessionStartsAPing) {
    // A sign-in through the proxy stores the session and pings at once.
    auto req = desktopProxyRequest(c, "POST", "/login");
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = "email=ann%40example.com&password=morvia-demo&next=%2Fnews";
    ASSERT_EQ(net::httpSend(req, {.timeout = 5s}).value().status, 303);
    for (int i = 0; i < 100 && count("POST /api/mobile/ping") == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count("POST /api/mobile/ping HTTP/1.1\" 204"), 1u) << site.logText();

    // A burst of captures (a site that sets the session on every answer, or
    // a ping whose answer sets it again) asks for one more ping at most, and
    // not before 10 s have passed.
    const std::string session = c.savedSession();
    // Twenty captures of the same session within moments of the first ping must leave the count at
    // one after 500 ms.
    for (int i = 0; i < 20; ++i) c.captureSessionFromResponse({"halvorind_session=" + session});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("POST /api/mobile/ping"), 1u) << site.logText();
}

TEST_F(Presence, PollRevealsEachNewRequestOnce) {
    FakeWindow window;
    pollNativeIncomingRequest(c, window);
    EXPECT_EQ(count("/api/chat/incoming"), 0u) << "no session, no request";

    c.setSavedSession(performCredentialLogin(site.url(), "ann@example.com", "morvia-demo").value());
    queue(R"({"id": 41, "kind": "video_call", "sender_name": " Ann ", "group_name": "Team", "room_name": "Standup"})");
    pollNativeIncomingRequest(c, window);
    // The site still offers request 41, but its id now equals the remembered one, so this poll
    // neither reveals nor announces.
    pollNativeIncomingRequest(c, window);
    EXPECT_EQ(window.reveals, 1);
    // The sender was queued with a space on either side; this text and the log line below carry it
    // trimmed.
    EXPECT_EQ(window.announced, (std::vector<std::string>{"video_call | Ann wants to talk in Standup"}));
    EXPECT_EQ(c.lastIncomingRequestID, 41);
    const std::string log = fx.logText();
    EXPECT_NE(log.find("] native incoming request detected: id=41 kind=video_call sender=Ann group=Team room=Standup\n"),
              std::string::npos)
        << log;

    clearQueue();
    pollNativeIncomingRequest(c, window);
    EXPECT_EQ(c.lastIncomingRequestID, 0) << "an empty reply resets the remembered id";
    queue(R"({"id": 41, "kind": "chat"})");
    pollNativeIncomingRequest(c, window);
    EXPECT_EQ(window.reveals, 2) << "an id that comes back is new again";

    // Seen while the window is in front: remembered, not revealed later.
    clearQueue();
    // needsIncomingReveal now answers false: id 42 is stored without a reveal, and the next poll,
    // with the window hidden again, finds it known.
    window.hidden = false;
    queue(R"({"id": 42, "kind": "chat"})");
    pollNativeIncomingRequest(c, window);
    window.hidden = true;
    pollNativeIncomingRequest(c, window);
    EXPECT_EQ(window.reveals, 2);
    EXPECT_EQ(fx.logText().find("id=42"), std::string::npos);

    // Unreadable replies change nothing.
    for (const char* bad : {R"({"id": "43"})", R"({"id": 43.5})", R"({"id": 44, "kind": 7})"}) {
        clearQueue();
        queue(bad);
        pollNativeIncomingRequest(c, window);
        EXPECT_EQ(c.lastIncomingRequestID, 42) << bad;
    }
    // A negative id reads as no request: the remembered 42 goes back to 0 and nothing is revealed.
    clearQueue();
    queue(R"({"id": -3})");
    pollNativeIncomingRequest(c, window);
    EXPECT_EQ(c.lastIncomingRequestID, 0);
    EXPECT_EQ(window.reveals, 2);

    // The site ended the session: 401 changes nothing.
    c.setSavedSession("ended-session");
    // Set by hand so that both a reset to 0 and a new id would show.
    c.lastIncomingRequestID = 7;
    pollNativeIncomingRequest(c, window);
    EXPECT_EQ(c.lastIncomingRequestID, 7);
}

} // namespace
} // namespace morvia
