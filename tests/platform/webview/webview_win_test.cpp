// The WebView2 host against the stand-in runtime (tests/support/
// webview2_standin), found through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER as a
// real runtime would be. The stand-in records what the host asks of it and
// raises the runtime's events on command (WM_COPYDATA to its window).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "platform/files/paths.h"
#include "platform/webview/webview.h"
#include "platform/window/native_window.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

// Drives a real host window from the test thread and judges it by the log the runtime leaves in a
// temporary directory. A test sets up the view through the fixture, sends the runtime a command,
// and compares the records that follow, what the callbacks captured, or both. Commands are sent
// synchronously, so their direct effects can be checked on the next line, while work that is
// queued or posted needs the message pump first. Commands reach the runtime only while the view
// exists, so they must follow creation and precede destruction.
std::string standinFolder() { return std::string("Z:") + MORVIA_WEBVIEW2_STANDIN_DIR; }

struct WebView2Host : testing::Test {
    // The order of these members matters: the overrides below build their values from this
    // directory, so it has to be constructed first. Destruction runs the other way round, so the
    // directory also outlives the view and the overrides that name paths inside it.
    test::TempDir dir;
    test::EnvOverride folder{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", standinFolder()};
    test::EnvOverride log{"MORVIA_WEBVIEW2_STANDIN_LOG", platform::pathToUtf8(dir / "runtime.log")};
    test::EnvOverride localAppData{"LOCALAPPDATA", platform::pathToUtf8(dir / "local")};
    // Starts each test with no failure requested, whatever the surrounding environment holds. The
    // test of creation errors sets its own value on top of this one.
    test::EnvOverride failing{"MORVIA_WEBVIEW2_STANDIN_FAIL", std::nullopt};
    std::shared_ptr<platform::WebView> view;

    // Runs while the fixture's directory and overrides still exist. The view is null when creation
    // failed or the test never asked for one. Several tests have already destroyed the view
    // themselves, so destroy() has to accept a second call.
    void TearDown() override {
        if (view) view->destroy();
    }
    void create(platform::WebViewOptions options = {}) {
        auto created = platform::createWebView(options);
        ASSERT_TRUE(created) << created.error().message();
        view = *created;
    }
    HWND window() const { return reinterpret_cast<HWND>(view->nativeWindow()); }
    // Reads the whole log again on every call, so a result is a snapshot and later records need a
    // new call. A missing file gives an empty vector, which find() turns into -1 and last() into
    // an empty string; that is why tests may delete the log to start afresh. Calling back() on the
    // result needs at least one record.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::ifstream in(dir / "runtime.log");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Index of the first record starting with `prefix`, or -1.
    int find(std::string_view prefix) const {
        const auto all = records();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].starts_with(prefix)) return static_cast<int>(i);
        }
        return -1;
    }
    // The last record starting with `prefix`, or "".
    std::string last(std::string_view prefix) const {
        const auto all = records();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->starts_with(prefix)) return *it;
        }
        return {};
    }
    // Compares whole records, unlike find() and last(), which accept a prefix. A record "visible
    // 10" would satisfy find("visible 1") but not has("visible 1").
    bool has(std::string_view line) const {
        const auto all = records();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // A command to the stand-in runtime; true when it understood it.
    bool command(const std::string& text) const {
        // Looks only among the direct children of the host window, so the command fails with false
        // when the runtime has no window there.
        HWND runtime = FindWindowExW(window(), nullptr, L"MorviaStandinWebView", nullptr);
        if (!runtime) return false;
        // The length is in bytes and leaves out the terminating null, so the receiver has to go by
        // the count. The cast is there because the structure's pointer is not const.
        COPYDATASTRUCT data{0x4D56, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
        // SendMessageW returns only after the runtime's window procedure has handled the command.
        // Callbacks and records produced inside it are therefore complete here, and the text
        // buffer has to live no longer than this call.
        return SendMessageW(runtime, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) == 1;
    }
    // Runs this thread's messages for a while (queued tasks, posted commands).
    static void pump(std::chrono::milliseconds span = 100ms) {
        // Waits out the full span even when the queue is already empty. That gives checks that
        // something did not happen a real waiting time, and lets messages from other threads
        // arrive late. The short sleep between rounds keeps the loop from spinning.
        const auto end = std::chrono::steady_clock::now() + span;
        MSG msg;
        while (std::chrono::steady_clock::now() < end) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            std::this_thread::sleep_for(5ms);
        }
    }
};

TEST_F(WebView2Host, CreationRegistersEveryScriptBeforeTheFirstNavigation) {
    struct Case {
        bool developerTools;
        const char* expected;
    };
    for (const Case c : {Case{false, "0"}, Case{true, "1"}}) {
        SCOPED_TRACE(c.developerTools);
        // The second round must not be satisfied by records of the first, since find() returns the
        // earliest match. In the first round there may be no file yet, which remove() reports by
        // its result and not as an error.
        std::filesystem::remove(dir / "runtime.log");
        create({.developerTools = c.developerTools});
        ASSERT_TRUE(view->bind("desktopIncomingText", 2, [](const std::vector<std::string>&) {}));
        EXPECT_FALSE(view->bind("desktopIncomingText", 2, [](const std::vector<std::string>&) {}))
            << "one binding per name";
        view->addInitScript("window.fromTheTest = 1;");
        view->navigate("https://www.morvia.localhost/start");
        EXPECT_FALSE(view->bind("late", 0, [](const std::vector<std::string>&) {})) << "after the first navigation";

        const int environment = find("environment ");
        ASSERT_GE(environment, 0);
        const std::string env = records()[environment];
        // The log doubles backslashes, so each pair in this literal stands for one backslash in
        // the record and two of them for one path separator. The data folder has to lie under the
        // overridden LOCALAPPDATA, and the trailing space proves that the path ends at WebView2.
        EXPECT_NE(env.find("\\\\local\\\\morvia\\\\WebView2 "), std::string::npos) << env;
        EXPECT_NE(env.find(" target=86.0.616.0"), std::string::npos) << env;
        // Keeps the proxy's cookies off WebSockets to other loopback ports,
        // which the request filter never sees.
        EXPECT_TRUE(has("browser-arguments --enable-features=EnablePortBoundCookies"));
        // Every request of every kind passes the filter, from the first page on.
        const int filter = find("resource-filter * 0");
        EXPECT_GE(filter, 0);
        char parent[32];
        std::snprintf(parent, sizeof parent, "controller parent=0x%llx",
                      static_cast<unsigned long long>(view->nativeWindow()));
        EXPECT_TRUE(has(parent));
        EXPECT_TRUE(has(std::string("setting AreDevToolsEnabled ") + c.expected));
        EXPECT_TRUE(has(std::string("setting AreDefaultContextMenusEnabled ") + c.expected));

        const int navigate = find("navigate https://www.morvia.localhost/start");
        ASSERT_GE(navigate, 0);
        EXPECT_LT(filter, navigate);
        // Each entry is only the beginning of a script's record. The log writes a line break as a
        // backslash and an n, which keeps a script of several lines in one record and lets its
        // index be compared with that of the navigation. A script registered after the navigation
        // could miss the first page.
        for (const char* script : {"init-script (() => {\\n  const w = window.chrome", "init-script (() => { const c",
                                   "init-script window.fromTheTest = 1;"}) {
            const int at = find(script);
            EXPECT_GE(at, 0) << script;
            EXPECT_LT(at, navigate) << script;
        }
        wchar_t className[64] = {};
        GetClassNameW(window(), className, 64);
        EXPECT_STREQ(className, L"MorviaCommunityWindow");
        // A window that is its own root has no parent, so this proves that the host made a
        // top-level window.
        EXPECT_EQ(GetAncestor(window(), GA_ROOT), window());
        view->destroy();
        EXPECT_TRUE(has("close"));
    }
}

// The client's explicit proxy reaches the browser process, so what the
// engine loads itself goes the same way as the client's own connections.
TEST_F(WebView2Host, TheExplicitProxyIsTheBrowsersToo) {
    struct Case {
        const char* proxy;
        const char* arguments;
    };
    const Case cases[] = {
        {"http://proxy.corp:3128", "browser-arguments --enable-features=EnablePortBoundCookies --proxy-server=http://proxy.corp:3128"},
        {"direct", "browser-arguments --enable-features=EnablePortBoundCookies --no-proxy-server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        create({.proxy = c.proxy});
        EXPECT_TRUE(has(c.arguments));
        view->destroy();
        view.reset();
        std::filesystem::remove(dir / "runtime.log");
    }
}

TEST_F(WebView2Host, CallsFromThePageRunTheirHandlerOrAreRejected) {
    create();
    // Names the origin whose pages may call bound functions, with no further hosts. Without the
    // navigation to that origin below, the calls would come from another source and be refused
    // before their arguments were looked at.
    view->setPageReach({"http://127.0.0.1:4000", {}});
    std::vector<std::vector<std::string>> calls;
    std::atomic<DWORD> thread{0};
    ASSERT_TRUE(view->bind("desktopIncomingRequest", 2, [&](const std::vector<std::string>& args) {
        calls.push_back(args);
        thread = GetCurrentThreadId();
    }));
    view->navigate("http://127.0.0.1:4000/");
    pump(); // the stand-in's Source, which `message` sends from, is now the proxy's page

    struct Case {
        std::string message;
        std::string answer; // the post-json record; "" for none
        bool runs;
    };
    // A call with an id always gets an answer here: the bare id on success, or an error for a
    // wrong argument count, a non-text argument or an unknown name. Without an id there is nothing
    // to address an answer to, so the last two cases expect silence. The quotes around "nothing"
    // are escaped once by JSON, and the log then doubles that backslash.
    const std::vector<Case> cases{
        {R"({"id":1,"name":"desktopIncomingRequest","args":["chat","Ann"]})", R"(post-json {"id":1})", true},
        {R"({"id":2,"name":"desktopIncomingRequest","args":["chat"]})",
         R"(post-json {"error":"expected 2 text arguments","id":2})", false},
        {R"({"id":3,"name":"desktopIncomingRequest","args":[1,2]})",
         R"(post-json {"error":"expected 2 text arguments","id":3})", false},
        {R"({"id":4,"name":"nothing","args":[]})", R"(post-json {"error":"no function named \\"nothing\\"","id":4})",
         false},
        {R"("just text")", "", false},
        {R"({"name":"desktopIncomingRequest","args":["a","b"]})", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const size_t before = calls.size();
        // Remembers how long the log was, so that the search below covers only records added by
        // this message. For a silent case the length must not change at all.
        const size_t lines = records().size();
        ASSERT_TRUE(command("message " + c.message));
        EXPECT_EQ(calls.size(), before + (c.runs ? 1 : 0));
        const auto after = records();
        if (c.answer.empty()) {
            EXPECT_EQ(after.size(), lines) << "no answer";
        } else {
            EXPECT_TRUE(std::find(after.begin() + lines, after.end(), c.answer) != after.end()) << after.back();
        }
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"chat", "Ann"}));
    EXPECT_EQ(thread.load(), GetCurrentThreadId()) << "on the UI thread";
}

// Only the proxy's own top-level document is answered: WebMessageReceived's
// Source decides, whatever page the view shows. A refusal reaches the
// client once per page.
TEST_F(WebView2Host, CallsAreAnsweredOnlyForTheAppsOwnPage) {
    create();
    view->setPageReach({"http://127.0.0.1:4000", {"www.morvia.localhost"}});
    std::vector<std::string> refusedFrom;
    view->setRefusedCallHandler(
        [&](const std::string& name, const std::string& source) { refusedFrom.push_back(name + " " + source); });
    int ran = 0;
    ASSERT_TRUE(view->bind("desktopShow", 0, [&](const std::vector<std::string>&) { ++ran; }));
    view->navigate("http://127.0.0.1:4000/");
    pump();

    struct Case {
        std::string source;
        bool answered;
    };
    // The source is compared by scheme, host and port. Path and query do not matter, so
    // /chat?room=1 is answered, while port 4001 and the name localhost are refused although they
    // lead to the same machine.
    const std::vector<Case> cases{
        {"http://127.0.0.1:4000/chat?room=1", true},
        {"https://ads.example/banner", false},
        {"http://127.0.0.1:4001/", false},
        {"http://localhost:4000/", false},
        {"https://www.morvia.localhost/", false}, // the site itself: its pages do not call the client
        {"about:blank", false},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        ++id;
        const int before = ran;
        ASSERT_TRUE(command("message-from " + c.source + R"( {"id":)" + std::to_string(id) +
                            R"(,"name":"desktopShow","args":[]})"));
        EXPECT_EQ(ran, before + (c.answered ? 1 : 0));
        const std::string answer = c.answered ? R"(post-json {"id":)" + std::to_string(id) + "}"
                                              : R"(post-json {"error":"calls are answered only for the app's own )"
                                                R"(page","id":)" + std::to_string(id) + "}";
        EXPECT_EQ(records().back(), answer);
    }
    // Five of the six sources were refused and each got its error answer, yet only the first was
    // reported to the client. The report carries the origin alone: /banner is gone from it.
    EXPECT_EQ(refusedFrom, (std::vector<std::string>{"desktopShow https://ads.example"})) << "once per page";

    // A new page (any navigation the runtime starts) reports afresh.
    ASSERT_TRUE(command("page-navigate http://127.0.0.1:4000/discover"));
    ASSERT_TRUE(command(R"(message-from http://127.0.0.1:4001/ {"id":99,"name":"desktopShow","args":[]})"));
    ASSERT_TRUE(command(R"(message-from http://127.0.0.1:4001/ {"id":100,"name":"desktopShow","args":[]})"));
    EXPECT_EQ(refusedFrom,
              (std::vector<std::string>{"desktopShow https://ads.example", "desktopShow http://127.0.0.1:4001"}));
}

// Requests to the user's local services get a 403 made by the host; the
// proxy itself, the site's own hosts and the public web go ahead.
TEST_F(WebView2Host, RequestsToLocalServicesAreRefused) {
    create();
    view->setPageReach({"http://127.0.0.1:4000", {"dev.morvia.localhost:8443"}});
    view->navigate("http://127.0.0.1:4000/");
    pump();
    struct Case {
        std::string uri;
        bool blocked;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:4000/api/v1/ping?x=1", false},
        {"http://127.0.0.1:4001/", true},
        {"http://127.0.0.1/", true},
        {"http://localhost:4000/", true},
        {"http://printer.localhost/status", true},
        {"http://192.168.1.1/admin", true},
        {"http://10.0.0.2:8080/", true},
        {"http://[::1]:4000/", true},
        {"https://example.com/image.png", false},
        {"https://cdn.example.org/style.css", false},
        {"https://dev.morvia.localhost:8443/chat", false},
        {"https://dev.morvia.localhost:9000/chat", true}, // another port of the site's host
        {"data:text/plain,hello", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        ASSERT_TRUE(command("request " + c.uri));
        EXPECT_EQ(records().back(), "request " + c.uri + (c.blocked ? " blocked=403" : " allowed"));
    }
    // Matches the last blocked case, the one with port 9000, because the data URI after it was
    // allowed and produced no response.
    EXPECT_EQ(last("response "), "response 403 Forbidden Content-Type: text/plain");
}

TEST_F(WebView2Host, TasksFromOtherThreadsRunOnTheUiThreadEvenUnderAMessageBox) {
    create();
    std::atomic<DWORD> ranOn{0};
    std::thread other([&] {
        // Once the box is up, queue a task that records where it runs and
        // closes the box.
        HWND box = nullptr;
        // Gives the box up to about five seconds (500 tries, 10 ms apart) to appear. Searching by
        // title is enough because no window class is given.
        for (int i = 0; i < 500 && !box; ++i) {
            box = FindWindowW(nullptr, L"Standing by");
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(view->dispatch([&ranOn, box] {
            ranOn = GetCurrentThreadId();
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }));
    });
    // Blocks the test thread in the system's own message loop, not in the host's run() or in
    // pump(). Only a task delivered as a window message can run here, and that task is also what
    // closes the box, so the test would hang if delivery depended on the host's loop.
    MessageBoxW(window(), L"A modal loop owns this thread.", L"Standing by", MB_OK);
    other.join();
    EXPECT_EQ(ranOn.load(), GetCurrentThreadId());

    // Destroyed: queued tasks are dropped, later ones refused.
    std::atomic<int> ran{0};
    // Nothing pumps messages between this call and destroy(), so the task is accepted but still
    // queued when the view goes. The later pump then proves that it was dropped and not merely
    // late.
    EXPECT_TRUE(view->dispatch([&] { ++ran; }));
    view->destroy();
    EXPECT_FALSE(view->dispatch([&] { ++ran; }));
    pump();
    EXPECT_EQ(ran.load(), 0);
    view->run(); // returns at once
}

TEST_F(WebView2Host, TheViewFollowsTheWindow) {
    create();
    view->setSize(900, 700);
    RECT client{};
    GetClientRect(window(), &client);
    // Compares with the client area as Windows reports it, not with 900 by 700, so the check does
    // not depend on whether the requested size includes the frame. A client rectangle starts at
    // 0,0, so its right and bottom are its width and height.
    EXPECT_EQ(last("bounds "), "bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom));
    // Moves the window without resizing it. The view's bounds are relative to its parent and stay
    // the same, so the runtime has to be told of the move separately to place things such as
    // popups correctly.
    SetWindowPos(window(), nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_TRUE(has("parent-moved"));
    ShowWindow(window(), SW_SHOW);
    EXPECT_EQ(last("visible "), "visible 1");
    ShowWindow(window(), SW_HIDE);
    EXPECT_EQ(last("visible "), "visible 0");
    view->setTitle("Morvia Community");
    wchar_t title[64] = {};
    GetWindowTextW(window(), title, 64);
    EXPECT_STREQ(title, L"Morvia Community");
}

TEST_F(WebView2Host, ShortcutsTheViewKeepsReachTheWindowsCommands) {
    create();
    auto& ws = platform::nativeWindowSystem();
    ws.setKeyCommands({{"<Control>w", 2056}, {"F5", 2057}, {"<Control><Shift>m", 2053}, {"<Alt>1", 2040},
                       {"<Control>comma", 2052}, {"<Hyper>x", 9}});
    // Static: the window keeps the events until they are replaced below.
    static std::vector<uint32_t> receivedCommands;
    platform::WindowEvents events;
    events.command = [](uint32_t id) {
        receivedCommands.push_back(id);
        return false; // on to the host's own procedure
    };
    ASSERT_TRUE(ws.setWindowEvents(view->nativeWindow(), std::move(events)));
    struct Case {
        std::string key;
        std::optional<uint32_t> command;
    };
    const std::vector<Case> cases{
        {"87 0 ctrl", 2056},        {"87 0", std::nullopt},  {"87 1 ctrl", std::nullopt}, // key up: nothing
        {"116 0", 2057},            {"77 0 ctrl shift", 2053}, {"77 0 ctrl", std::nullopt},
        {"49 2 alt", 2040},         {"188 0 ctrl", 2052},      {"88 0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        receivedCommands.clear();
        ASSERT_TRUE(command("key " + c.key));
        const std::string vk = c.key.substr(0, c.key.find(' '));
        EXPECT_EQ(records().back(), "key " + vk + " handled=" + (c.command ? "1" : "0"));
        pump(50ms);
        EXPECT_EQ(receivedCommands, c.command ? std::vector<uint32_t>{*c.command} : std::vector<uint32_t>{});
    }
    ASSERT_TRUE(ws.setWindowEvents(view->nativeWindow(), {}));
    ws.setKeyCommands({});
}

// The zoom goes to the controller; every change, the host's and the
// user's own gesture in the runtime, is reported. Ctrl+F is left to the
// runtime's find bar even when the table names it.
TEST_F(WebView2Host, ZoomChangesAreReportedAndCtrlFStaysWithTheRuntime) {
    create();
    std::vector<double> reported;
    view->setZoomHandlers([](int) { ADD_FAILURE() << "the runtime zooms by itself"; },
                          [&](double factor) { reported.push_back(factor); });
    view->setZoom(1.25);
    // The record holds the factor as a percentage, so 1.25 becomes 125. Only the host's own calls
    // are logged this way: the change to 1.5 below adds no such record, which is why the last
    // check still expects 125.
    EXPECT_EQ(last("zoom"), "zoom 125");
    ASSERT_TRUE(command("zoom 1.5"));
    pump(50ms);
    EXPECT_EQ(reported, (std::vector<double>{1.25, 1.5}));

    auto& ws = platform::nativeWindowSystem();
    // Ctrl+equal (187) is the control case: it shows that the table is in force, so the refusal of
    // Ctrl+F (70) comes from the exception and not from a table that was never applied.
    ws.setKeyCommands({{"<Control>f", 2062}, {"<Control>equal", 2059}});
    ASSERT_TRUE(command("key 70 0 ctrl"));
    EXPECT_EQ(records().back(), "key 70 handled=0");
    ASSERT_TRUE(command("key 187 0 ctrl"));
    EXPECT_EQ(records().back(), "key 187 handled=1");
    ws.setKeyCommands({});
    view->destroy();
    view->setZoom(2.0); // after the end: nothing
    EXPECT_EQ(last("zoom"), "zoom 125");
}

// The page's navigations and new windows pass the filter, which hears
// whether the user started them: a refused navigation is cancelled, a new
// window is never opened, a kept one the user asked for loads in this view,
// and one a script asked for is dropped unasked.
TEST_F(WebView2Host, NavigationsAndNewWindowsPassTheFilter) {
    create();
    std::vector<std::string> asked;
    // Notes each question and keeps only addresses on the app's origin. The list is compared in
    // full at the end, so an extra question fails the test just as a missing one does.
    view->setNavigationFilter([&](const platform::NavigationRequest& request) {
        asked.push_back(request.url + (request.userGesture ? " user" : " script"));
        return request.url.starts_with("http://127.0.0.1:4000/");
    });
    ASSERT_TRUE(command("page-navigate https://example.com/guide?token=abc"));
    ASSERT_TRUE(command("user-navigate http://127.0.0.1:4000/discover"));
    pump(50ms);
    EXPECT_TRUE(has("navigation-cancelled https://example.com/guide?token=abc"));
    EXPECT_FALSE(has("navigation-cancelled http://127.0.0.1:4000/discover"));

    ASSERT_TRUE(command("new-window mailto:help@example.com"));
    // handled=1 means that the host took charge of the window request and the runtime opens
    // nothing itself. It does not mean that the address was accepted: the filter refuses mailto
    // here, so no navigation follows.
    EXPECT_EQ(records().back(), "new-window mailto:help@example.com handled=1");
    EXPECT_EQ(find("navigate mailto:"), -1);
    ASSERT_TRUE(command("script-window http://127.0.0.1:4000/popup"));
    EXPECT_EQ(records().back(), "script-window http://127.0.0.1:4000/popup handled=1") << "no window of the runtime's";
    ASSERT_TRUE(command("new-window http://127.0.0.1:4000/news"));
    EXPECT_TRUE(has("new-window http://127.0.0.1:4000/news handled=1"));
    EXPECT_TRUE(has("navigate http://127.0.0.1:4000/news")) << "kept: loads here";
    pump(50ms);
    EXPECT_EQ(find("navigate http://127.0.0.1:4000/popup"), -1) << "a script opens nothing";
    EXPECT_EQ(asked, (std::vector<std::string>{"https://example.com/guide?token=abc script",
                                               "http://127.0.0.1:4000/discover user", "mailto:help@example.com user",
                                               "http://127.0.0.1:4000/news user",
                                               "http://127.0.0.1:4000/news script"}))
        << "the kept new window's own navigation is asked too, as the host's own";
}

// Every permission request reaches the client with the asking frame's own
// origin, and waits (deferred) for the answer, which may come later from any
// thread; the runtime never decides by itself (state 0 would be its prompt).
TEST_F(WebView2Host, PermissionRequestsWaitForTheClientsAnswer) {
    create();
    struct Asked {
        platform::Permission permission;
        std::string origin;
        std::function<void(bool)> answer;
        DWORD thread;
    };
    std::vector<Asked> asked;
    view->setPermissionHandler([&](platform::Permission permission, const std::string& origin,
                                   std::function<void(bool)> answer) {
        // Moves the answer callback out of the handler, so that the request is still open after
        // the handler has returned.
        asked.push_back({permission, origin, std::move(answer), GetCurrentThreadId()});
    });
    struct Case {
        int kind; // COREWEBVIEW2_PERMISSION_KIND
        std::string uri;
        platform::Permission permission;
        std::string origin;
        bool allowed;
    };
    // The origin drops path and query but keeps a port that is not the default, as with
    // maps.example:8443. Kinds without a value of their own, down to the unknown 42, reach the
    // client as other.
    const std::vector<Case> cases{
        {2, "http://127.0.0.1:4000/chat?room=1", platform::Permission::camera, "http://127.0.0.1:4000", true},
        {1, "http://127.0.0.1:4000/call", platform::Permission::microphone, "http://127.0.0.1:4000", false},
        {3, "https://maps.example:8443/embed/x", platform::Permission::location, "https://maps.example:8443", false},
        {4, "http://127.0.0.1:4000/", platform::Permission::notifications, "http://127.0.0.1:4000", true},
        {5, "http://127.0.0.1:4000/", platform::Permission::other, "http://127.0.0.1:4000", true},
        {6, "http://127.0.0.1:4000/", platform::Permission::other, "http://127.0.0.1:4000", false},
        {42, "http://127.0.0.1:4000/", platform::Permission::other, "http://127.0.0.1:4000", false}, // a later kind
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " kind " + std::to_string(c.kind));
        asked.clear();
        const std::string request = "permission " + std::to_string(c.kind) + " " + c.uri;
        ASSERT_TRUE(command(request));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].permission, c.permission);
        EXPECT_EQ(asked[0].origin, c.origin);
        EXPECT_EQ(asked[0].thread, GetCurrentThreadId()) << "asked on the UI thread";
        pump(50ms);
        EXPECT_EQ(last("permission "), "") << "still waiting for the user";

        // The answer comes from another thread (the questions' runner), twice
        // by mistake: the first one counts.
        std::thread([&answer = asked[0].answer, &c] {
            answer(c.allowed);
            answer(!c.allowed);
        }).join();
        // The answer given on the other thread has to travel to the UI thread, so this pumps while
        // it waits, for about two seconds at most (100 rounds of 20 ms).
        for (int i = 0; i < 100 && last("permission ").empty(); ++i) pump(20ms);
        // State 1 is allow and 2 is deny. In the microphone case the thread answers false and then
        // true, and the record must still say 2.
        EXPECT_EQ(last("permission "), request + (c.allowed ? " state=1" : " state=2"));
        pump(50ms);
        const auto all = records();
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& l) { return l.starts_with("permission "); }), 1);
        // Clears the log so that the next case begins with no permission record. Otherwise its
        // check that the request is still waiting would find this answer.
        std::filesystem::remove(dir / "runtime.log");
    }
}

// Whatever the client cannot answer is denied, never left to the runtime's
// own prompt: every request when no handler is set, and a request still
// waiting when the view goes (an answer after that finds nothing).
TEST_F(WebView2Host, PermissionRequestsNobodyAnswersAreDenied) {
    create();
    ASSERT_TRUE(command("permission 2 http://127.0.0.1:4000/"));
    EXPECT_EQ(records().back(), "permission 2 http://127.0.0.1:4000/ state=2") << "no handler: denied at once";

    std::function<void(bool)> kept;
    view->setPermissionHandler(
        [&](platform::Permission, const std::string&, std::function<void(bool)> answer) { kept = std::move(answer); });
    ASSERT_TRUE(command("permission 3 http://127.0.0.1:4000/map"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(last("permission 3"), "");
    view->destroy();
    // Read straight after destroy() without pumping, so the denial has to be completed inside that
    // call. The prefix with kind 3 keeps the earlier record for kind 2 out of the match.
    EXPECT_EQ(last("permission 3"), "permission 3 http://127.0.0.1:4000/map state=2");
    // The callback outlives the view it came from and must stay callable, from another thread as
    // well, without changing the answer already given.
    std::thread([&] { kept(true); }).join();
    pump(50ms);
    EXPECT_EQ(last("permission 3"), "permission 3 http://127.0.0.1:4000/map state=2");
    EXPECT_EQ(find("permission 3 http://127.0.0.1:4000/map abandoned"), -1);
}

TEST_F(WebView2Host, TheSessionEndRunsTheShutdownBeforeItReturns) {
    create();
    int ran = 0;
    view->setSessionEndHandler([&] { ++ran; });
    EXPECT_EQ(SendMessageW(window(), WM_QUERYENDSESSION, 0, 0), TRUE);
    SendMessageW(window(), WM_ENDSESSION, FALSE, 0); // the end was cancelled
    EXPECT_EQ(ran, 0);
    // The first parameter says whether the session really ends. Windows may stop the process as
    // soon as this message has been handled, so the handler has to run inside the call; the count
    // is checked without pumping for that reason.
    SendMessageW(window(), WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(ran, 1);
    SendMessageW(window(), WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(ran, 1) << "once";
}

TEST_F(WebView2Host, WithoutARuntimeTheErrorSaysWhatIsMissing) {
    test::TempDir empty;
    struct Case {
        std::optional<std::string> folder;
        std::optional<std::string> failure;
        std::vector<std::string> says;
    };
    // Each case fails one step further along than the one before: no runtime found, a folder
    // without the runtime's library, then the environment, the controller and the request filter.
    // Every text listed must appear in the error message.
    const std::vector<Case> cases{
        // Wine's registry names no installed runtime.
        {std::nullopt, std::nullopt,
         {"the Microsoft Edge WebView2 Runtime is not installed", "https://go.microsoft.com/fwlink/p/?LinkId=2124703"}},
        {platform::pathToUtf8(empty.path()), std::nullopt,
         {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names ", "EBWebView\\x64\\EmbeddedBrowserWebView.dll"}},
        {standinFolder(), "environment", {"the WebView2 environment could not be created"}},
        {standinFolder(), "controller", {"the WebView2 controller could not be created"}},
        // No view at all rather than one whose pages reach local services.
        {standinFolder(), "resource-filter", {"the WebView2 request filter could not be installed"}},
    };
    for (const auto& c : cases) {
        // These overrides replace the fixture's values for one round only. No value means that the
        // variable is unset, which differs from an existing but empty folder in the second case.
        test::EnvOverride f("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", c.folder);
        test::EnvOverride fail("MORVIA_WEBVIEW2_STANDIN_FAIL", c.failure);
        auto created = platform::createWebView({});
        ASSERT_FALSE(created) << c.folder.value_or("<unset>");
        for (const auto& text : c.says) EXPECT_NE(created.error().message().find(text), std::string::npos)
            << created.error().message();
    }
}

} // namespace
} // namespace morvia
