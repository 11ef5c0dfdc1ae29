// The WebKitGTK view in a real window (Xvfb): its bindings, from bind() to a
// call from a page and the page's answer.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/webview/webview.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

struct WebKitView : testing::Test {
    std::shared_ptr<platform::WebView> view;

    void SetUp() override {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
            GTEST_SKIP() << "no display: run under xvfb-run (ctest runs these as webview_linux_tests)";
        }
        auto created = platform::createWebView({});
        ASSERT_TRUE(created) << created.error().message();
        view = *created;
    }
    void TearDown() override {
        if (view) view->destroy();
    }
    // Runs the UI loop until `done` or the limit; whether `done` came true.
    static bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(WebKitView, BindingsAreRefusedTwiceAndAfterTheFirstNavigation) {
    ASSERT_TRUE(view->bind("desktopIncomingText", 2, [](const Texts&) {}));
    const auto twice = view->bind("desktopIncomingText", 2, [](const Texts&) {});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "a binding named desktopIncomingText already exists");

    view->navigate("about:blank");
    const auto late = view->bind("late", 0, [](const Texts&) {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "bindings must be made before the first navigation");
}

// A page calls its function once rightly and once with a number: the first
// runs the handler and resolves, the second is rejected with the reason.
TEST_F(WebKitView, CallsFromThePageRunTheirHandlerOrAreRejected) {
    Texts records;
    ASSERT_TRUE(view->bind("record", 1, [&](const Texts& args) { records.push_back(args.at(0)); }));
    const char page[] = "<script>"
                        "record('one').then(() => record('resolved'));"
                        "record(1).catch((e) => record('rejected: ' + (e instanceof Error ? e.message : String(e))));"
                        "</script>";
    gchar* escaped = g_uri_escape_string(page, nullptr, FALSE);
    view->navigate(std::string("data:text/html,") + escaped);
    g_free(escaped);

    ASSERT_TRUE(pumpUntil([&] { return records.size() >= 3; })) << testing::PrintToString(records);
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (Texts{"one", "rejected: expected 1 text arguments", "resolved"}));
}

} // namespace
} // namespace morvia
