// The engine-independent part of the web view, against an engine that only
// records what the core asks of it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/webview_core.h"

namespace morvia {
namespace {

using platform::CallSource;
using platform::PageArgument;
using Texts = std::vector<std::string>;

// The origin that counts as the app's own in these tests. RecordingEngine hands it to
// setPageReach, and callBinding answers a call only when its source carries the same origin and is
// the top-level document.
constexpr const char* kOwnOrigin = "http://127.0.0.1:4000";
// The source that passes the origin check, so tests using it see only the later outcomes: an
// unknown name, a wrong argument count or a handler that ran. The flag is true for the top-level
// document and false for a frame.
const CallSource own{kOwnOrigin, true};

class RecordingEngine final : public platform::WebViewCore {
public:
    std::vector<std::string> asked; // "bind <name>", "navigate <url>"
    std::optional<std::string> bindError;
    bool navigates = true;
    bool wakes = true;                // whether the UI thread can be woken
    std::vector<size_t> wakeWaiting; // each wake-up's count of waiting tasks
    int ended = 0;                   // destroyImpl calls

    using WebViewCore::askPermission;
    using WebViewCore::callBinding;
    using WebViewCore::pageStarted;
    using WebViewCore::permissionsAnswered;
    using WebViewCore::runDispatched;

    // Without an own origin the core refuses every call, so each engine starts with one. The empty
    // list adds no site hosts.
    RecordingEngine() { setPageReach({kOwnOrigin, {}}); }

    void addInitScript(std::string_view) override {}
    void setTitle(std::string_view) override {}
    void setSize(int, int) override {}
    void eval(std::string_view) override {}
    uintptr_t nativeWindow() override { return 0; }
    void run() override {}
    void terminate() override {}
    void setSessionEndHandler(std::function<void()>) override {}
    void setNavigationFilter(std::function<bool(const platform::NavigationRequest&)>) override {}
    void setZoom(double) override {}
    void setZoomHandlers(std::function<void(int)>, std::function<void(double)>) override {}
    void setDownloadHandlers(std::function<Result<std::filesystem::path>(const std::string&, bool)>,
                             std::function<void(const std::filesystem::path&, const Status&)>) override {}
    bool showFind() override { return false; }

protected:
    void pageReachImpl(const platform::PageReach&) override {}
    bool wakeImpl(size_t waiting) override {
        if (wakes) wakeWaiting.push_back(waiting);
        return wakes;
    }
    void destroyImpl() override { ++ended; }
    Status bindImpl(const std::string& name) override {
        asked.push_back("bind " + name);
        if (bindError) return fail(*bindError);
        return {};
    }
    bool navigateImpl(std::string_view url) override {
        asked.push_back("navigate " + std::string(url));
        return navigates;
    }
};

// For binds whose handler never needs to run. An empty function would not do, since bind() refuses
// a missing handler.
auto ignore = [](const Texts&) {};

// Maps success to "", so one comparison checks both the outcome and the reason.
std::string errorOf(const Status& st) { return st ? "" : st.error().message(); }

TEST(WebViewCore, BindingsAreRefusedTwiceAndAfterTheFirstNavigation) {
    RecordingEngine engine;
    ASSERT_TRUE(engine.bind("desktopIncomingText", 2, ignore));
    // The count differs from the first bind (1, not 2): the name alone makes it a duplicate.
    EXPECT_EQ(errorOf(engine.bind("desktopIncomingText", 1, ignore)),
              "a binding named desktopIncomingText already exists");
    EXPECT_EQ(errorOf(engine.bind("noHandler", 0, nullptr)), "a binding named noHandler has no handler");

    // A navigation the engine did not start (a destroyed view) keeps bind() open.
    engine.navigates = false;
    engine.navigate("https://www.morvia.localhost/");
    ASSERT_TRUE(engine.bind("beforeLoading", 0, ignore));

    engine.navigates = true;
    engine.navigate("https://www.morvia.localhost/start");
    EXPECT_EQ(errorOf(engine.bind("late", 0, ignore)), "bindings must be made before the first navigation");
    // Both reasons apply here, a taken name and a late bind; the taken name is the one reported.
    EXPECT_EQ(errorOf(engine.bind("desktopIncomingText", 2, ignore)),
              "a binding named desktopIncomingText already exists");

    // Refused binds never reach the engine.
    EXPECT_EQ(engine.asked, (std::vector<std::string>{"bind desktopIncomingText", "navigate https://www.morvia.localhost/",
                                                      "bind beforeLoading",
                                                      "navigate https://www.morvia.localhost/start"}));
    EXPECT_EQ(errorOf(engine.callBinding("late", std::vector<PageArgument>{}, own)), "no function named \"late\"");
}

TEST(WebViewCore, AnEngineFailureLeavesNoBinding) {
    RecordingEngine engine;
    bool ran = false;
    engine.bindError = "the message handler pick could not be registered";
    EXPECT_EQ(errorOf(engine.bind("pick", 0, [&](const Texts&) { ran = true; })),
              "the message handler pick could not be registered");
    // The name must not stay behind after the engine's failure, or a page could call a function
    // that was never registered.
    EXPECT_EQ(errorOf(engine.callBinding("pick", std::vector<PageArgument>{}, own)), "no function named \"pick\"");

    // The name is free again: a second try reaches the engine.
    engine.bindError.reset();
    ASSERT_TRUE(engine.bind("pick", 0, [&](const Texts&) { ran = true; }));
    EXPECT_EQ(engine.asked, (std::vector<std::string>{"bind pick", "bind pick"}));
    ASSERT_TRUE(engine.callBinding("pick", std::vector<PageArgument>{}, own));
    EXPECT_TRUE(ran);
}

TEST(WebViewCore, CallsRunTheirHandlerOnlyWithExactlyTheTextsItWasBoundWith) {
    RecordingEngine engine;
    std::vector<std::pair<std::string, Texts>> runs;
    using Bound = std::pair<const char*, size_t>;
    for (const auto& [name, count] : {Bound{"none", 0}, Bound{"pair", 2}}) {
        // The handler keeps its own copy of the name, because the loop's variable is gone by the
        // time a call runs it.
        ASSERT_TRUE(engine.bind(name, count, [&runs, name = std::string(name)](const Texts& texts) {
            runs.emplace_back(name, texts);
        }));
    }
    struct Case {
        const char* what;
        std::string name;
        // Two kinds of absence: an outer nullopt means the call brought no argument list, an inner
        // one marks a value in the list that is not text.
        std::optional<std::vector<PageArgument>> arguments;
        std::string error; // "" when the handler runs with the texts
    };
    const std::vector<Case> cases{
        {"two texts", "pair", std::vector<PageArgument>{"a", ""}, ""},
        {"no arguments for none", "none", std::vector<PageArgument>{}, ""},
        {"one too few", "pair", std::vector<PageArgument>{"a"}, "expected 2 text arguments"},
        {"one too many", "pair", std::vector<PageArgument>{"a", "b", "c"}, "expected 2 text arguments"},
        {"a value that is not text", "pair", std::vector<PageArgument>{"a", std::nullopt}, "expected 2 text arguments"},
        {"no list", "pair", std::nullopt, "expected 2 text arguments"},
        {"no list for none", "none", std::nullopt, "expected 0 text arguments"},
        {"any argument for none", "none", std::vector<PageArgument>{"a"}, "expected 0 text arguments"},
        {"an unknown name, quoted as JSON", "say \"hi\"", std::vector<PageArgument>{}, R"(no function named "say \"hi\"")"},
        {"the empty name", "", std::vector<PageArgument>{}, R"(no function named "")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so that the size checks below count this call alone.
        runs.clear();
        EXPECT_EQ(errorOf(engine.callBinding(c.name, c.arguments, own)), c.error);
        if (c.error.empty()) {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].first, c.name);
            Texts expected;
            // Both dereferences rest on the table: a case with an empty error must have a list,
            // and no nullopt in it.
            for (const auto& a : *c.arguments) expected.push_back(*a);
            EXPECT_EQ(runs[0].second, expected);
        } else {
            EXPECT_TRUE(runs.empty());
        }
    }
}

// A handler may end the view (as the client's quit does) while it runs:
// the bindings, its own among them, go, and it must still finish.
TEST(WebViewCore, AHandlerMayDestroyTheViewWhileItRuns) {
    RecordingEngine engine;
    auto kept = std::make_shared<std::string>("still here");
    std::string seen;
    ASSERT_TRUE(engine.bind("quit", 1, [&engine, &seen, kept](const Texts& texts) {
        // Removes the binding whose handler is this very lambda. The next line still reads its
        // captures and `texts`, so callBinding has to keep both alive until the handler returns.
        engine.destroy();
        seen = *kept + " after " + texts[0];
    }));
    ASSERT_TRUE(engine.callBinding("quit", std::vector<PageArgument>{"destroy"}, own));
    EXPECT_EQ(seen, "still here after destroy");
    // Two owners while bound, the test and the lambda's capture. A count of 1 shows that no copy
    // of the handler outlived the call.
    EXPECT_EQ(kept.use_count(), 1) << "the handler was released with the bindings";
    EXPECT_EQ(errorOf(engine.callBinding("quit", std::vector<PageArgument>{"again"}, own)), R"(no function named "quit")");
}

// Only the top-level document of the app's own origin is answered: a frame
// (a third-party one above all) or a page of another origin is refused
// before the handler runs, and reported once per page.
TEST(WebViewCore, OnlyTheTopLevelDocumentOfTheOwnOriginIsAnswered) {
    RecordingEngine engine;
    int runs = 0;
    std::vector<std::string> refusals;
    engine.setRefusedCallHandler([&](const std::string& name, const std::string& source) {
        refusals.push_back(name + " from " + source);
    });
    ASSERT_TRUE(engine.bind("notify", 0, [&](const Texts&) { ++runs; }));
    const std::string refused = "calls are answered only for the app's own page";
    struct Case {
        const char* what;
        CallSource source;
        bool answered;
    };
    const std::vector<Case> cases{
        {"the app's own page", own, true},
        {"a frame of the own origin", {kOwnOrigin, false}, false},
        {"a third-party frame", {"https://ads.example", false}, false},
        {"a frame the engine cannot name", {"", false}, false},
        {"another port of the loopback address", {"http://127.0.0.1:4001", true}, false},
        {"another top-level origin", {"https://alpha.example.chat", true}, false},
    };
    // The order matters for the report checked afterwards: of the five refused cases, the frame of
    // the own origin comes first, so its source is the one named.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = runs;
        EXPECT_EQ(errorOf(engine.callBinding("notify", std::vector<PageArgument>{}, c.source)),
                  c.answered ? "" : refused);
        EXPECT_EQ(runs, before + (c.answered ? 1 : 0));
    }
    EXPECT_EQ(refusals, (Texts{"notify from " + std::string(kOwnOrigin)}));
    // A new page allows one more report. The next refusal has an empty origin, which is reported
    // as "a frame".
    engine.pageStarted();
    EXPECT_FALSE(engine.callBinding("notify", std::vector<PageArgument>{}, {"", false}));
    EXPECT_EQ(refusals, (Texts{"notify from " + std::string(kOwnOrigin), "notify from a frame"}));

    // Before the view knows its own origin, no page is answered.
    RecordingEngine unset;
    // Replaces the origin set by the constructor with an empty one, so even the source that is
    // answered elsewhere is refused.
    unset.setPageReach({});
    ASSERT_TRUE(unset.bind("notify", 0, [&](const Texts&) { ++runs; }));
    EXPECT_EQ(errorOf(unset.callBinding("notify", std::vector<PageArgument>{}, own)), refused);
}

// Every request the engine hands over is settled exactly once, on the UI
// thread: with the client's first answer (from any thread, through the
// queue), with No when nobody or a failing handler decides, and with No
// when the view ends first; an answer after the end finds nothing.
TEST(WebViewCore, PermissionRequestsAreSettledOnceOnTheUiThread) {
    using platform::Permission;
    RecordingEngine engine;
    std::vector<std::string> settled;
    auto settleAs = [&settled](std::string name) {
        return [&settled, name](bool allowed) { settled.push_back(name + (allowed ? " allowed" : " denied")); };
    };

    EXPECT_FALSE(engine.permissionsAnswered());
    engine.askPermission(Permission::camera, kOwnOrigin, settleAs("unhandled"));
    EXPECT_EQ(settled, (Texts{"unhandled denied"}));

    std::vector<std::function<void(bool)>> answers;
    std::vector<std::string> asked;
    bool throws = false;
    int pagesStarted = 0;
    engine.setPermissionHandler(
        [&](Permission permission, const std::string& origin, std::function<void(bool)> answer) {
            asked.push_back(origin + (permission == Permission::microphone ? " microphone" : " other"));
            if (throws) throw std::runtime_error("the prompt could not be shown");
            answers.push_back(std::move(answer));
        },
        [&] { ++pagesStarted; });
    ASSERT_TRUE(engine.permissionsAnswered());
    engine.pageStarted();
    EXPECT_EQ(pagesStarted, 1);

    engine.askPermission(Permission::microphone, kOwnOrigin, settleAs("first"));
    engine.askPermission(Permission::other, "https://frame.example", settleAs("second"));
    EXPECT_EQ(asked, (Texts{std::string(kOwnOrigin) + " microphone", "https://frame.example other"}));
    ASSERT_EQ(answers.size(), 2u);
    std::thread([&] { answers[0](true); }).join();
    EXPECT_EQ(settled.size(), 1u) << "settled off the UI thread";
    engine.runDispatched();
    answers[0](false); // a second answer to the same request
    engine.runDispatched();
    EXPECT_EQ(settled, (Texts{"unhandled denied", "first allowed"}));

    throws = true;
    engine.askPermission(Permission::other, kOwnOrigin, settleAs("failing"));
    EXPECT_EQ(settled.back(), "failing denied");

    engine.destroy();
    EXPECT_EQ(settled.back(), "second denied") << "still waiting when the view ended";
    const size_t wakesBefore = engine.wakeWaiting.size();
    answers[1](true);
    EXPECT_EQ(engine.wakeWaiting.size(), wakesBefore) << "an answer after the end queued something";
    EXPECT_FALSE(engine.permissionsAnswered());
    engine.askPermission(Permission::camera, kOwnOrigin, settleAs("late"));
    EXPECT_EQ(settled, (Texts{"unhandled denied", "first allowed", "failing denied", "second denied", "late denied"}));
}

// Tasks run on the UI thread in the order they were queued, as many per
// wake-up as the engine asks; none runs once the view has ended, not even
// one queued before, and none is queued after or when the UI thread cannot
// be woken.
TEST(WebViewCore, TheDispatchQueueClosesWithTheView) {
    RecordingEngine engine;
    Texts ran;
    auto task = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };

    engine.wakes = false;
    EXPECT_FALSE(engine.dispatch(task("unwoken")));
    engine.wakes = true;
    ASSERT_TRUE(engine.dispatch(task("a")));
    ASSERT_TRUE(engine.dispatch(task("b")));
    ASSERT_TRUE(engine.dispatch([&] {
        ran.push_back("ends the view");
        engine.destroy();
    }));
    ASSERT_TRUE(engine.dispatch(task("after the end")));
    EXPECT_EQ(engine.wakeWaiting, (std::vector<size_t>{1, 2, 3, 4}));

    engine.runDispatched(1);
    EXPECT_EQ(ran, (Texts{"a"}));
    engine.runDispatched();
    EXPECT_EQ(ran, (Texts{"a", "b", "ends the view"}));
    EXPECT_EQ(engine.ended, 1);

    EXPECT_FALSE(engine.dispatch(task("refused")));
    engine.runDispatched();
    EXPECT_EQ(ran, (Texts{"a", "b", "ends the view"}));
    engine.destroy();
    EXPECT_EQ(engine.ended, 2) << "a later destroy still reaches the engine, which ignores it";
}

} // namespace
} // namespace morvia
