// The client's parts (ControllerFixture) and a ShellWindow over their state
// and runners, the shell wired to the stand-in window system and web view
// of shell_fakes.h, for the tests of the shell's window, zoom, page
// requests, tray menu and quit. It lives in a header (not an unnamed
// namespace) so that every file's `Shell` tests share one fixture type, as
// GoogleTest requires of one test suite.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/shell_window.h"
#include "state/controller.h"
#include "support/shell_fakes.h"
#include "support/test_support.h"

namespace morvia::test {

inline constexpr uintptr_t kWindow = 0x77;

struct Shell : ::testing::Test {
    // Declared first so they outlive the shell, whose destructor waits for
    // the layout refresh tasks that use them.
    FakeWindowSystem ws;
    std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
    test::ControllerFixture fx;
    appController& c = fx.controller();
    ShellWindow shell{c, fx.client().tasks, fx.client().questions};

    Shell() {
        shell.windowSystemOverride = &ws;
        // Refreshes far in the past so the first one may nudge.
        shell.lastLayoutNudgeMillis.store(0);
    }
    void withWindow() {
        std::unique_lock lock(shell.mu);
        shell.hwnd = kWindow;
    }
    void withView() { shell.setWebView(view); }
    // Lets the background tasks queued so far (layout refreshes) finish.
    void settle() { fx.client().tasks.waitIdle(); }

    ~Shell() override {
        // A queued layout refresh holds the view itself: drop what is still
        // queued once no refresh task can queue more, or the view (and all
        // it holds) is never freed.
        settle();
        std::lock_guard lock(view->mu);
        view->queue.clear();
    }
};

} // namespace morvia::test
