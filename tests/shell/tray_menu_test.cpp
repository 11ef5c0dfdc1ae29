#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/net/network_proxy.h"
#include "support/scripted_site.h"
#include "support/shell_fixture.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;
using test::FakeTray;
using test::Shell;

// A policy decides the start at sign-in: the item shows it, greyed out,
// and a click (should one come) changes nothing.
TEST_F(Shell, AStartAtSignInPolicyGreysTheItemOut) {
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced);
        c.policies.startAtSignIn = forced;
        auto tray = std::make_shared<FakeTray>();
        {
            std::unique_lock lock(shell.mu);
            shell.tray = tray;
        }
        shell.onTrayReady();
        const std::string item = std::string("check item Start at sign-in | Start Morvia hidden in the tray when you "
                                             "sign in | ") + (forced ? "on" : "off");
        const auto at = std::find(tray->calls.begin(), tray->calls.end(), item);
        ASSERT_NE(at, tray->calls.end());
        ASSERT_NE(at + 1, tray->calls.end());
        EXPECT_EQ(*(at + 1), "enabled 2 off");
        bool applied = false;
        shell.applyStartAtSignIn = [&](bool) { applied = true; };
        tray->calls.clear();
        shell.menuStartAtSignIn->click();
        fx.client().tasks.waitIdle();
        EXPECT_FALSE(applied);
        EXPECT_TRUE(tray->calls.empty());
        EXPECT_EQ(c.startAtSignIn(), forced);
        EXPECT_FALSE(c.setStartAtSignIn(!forced));
        EXPECT_EQ(c.startAtSignIn(), forced);
        tray->quit(); // closes the items, whose handlers hold the tray
    }
}

TEST_F(Shell, TrayMenu) {
    withWindow();
    withView();
    shell.lastLayoutNudgeMillis.store(INT64_MAX / 2);
    auto tray = std::make_shared<FakeTray>();
    {
        std::unique_lock lock(shell.mu);
        shell.tray = tray;
    }
    shell.onTrayReady(); // no style2.png under this root
    EXPECT_NE(fx.logText().find("tray icon preparation failed: could not read "), std::string::npos);
    EXPECT_EQ(tray->calls, (std::vector<std::string>{
                               "tooltip Morvia Community",
                               "item Show Morvia | Show the Morvia window",
                               "item Hide Morvia | Hide the Morvia window",
                               "check item Start at sign-in | Start Morvia hidden in the tray when you sign in | on",
                               "item Uninstall Morvia | Remove Morvia from this Windows account",
                               "separator",
                               "item Quit Morvia | Close Morvia completely",
                           }));
    EXPECT_EQ(shell.menuShow, tray->items[0]);
    EXPECT_EQ(shell.menuStartAtSignIn, tray->items[2]);
    EXPECT_EQ(shell.menuQuit, tray->items[4]);

    // "Start at sign-in" flips the choice, applies it and then sets the mark.
    std::vector<bool> applied;
    shell.applyStartAtSignIn = [&](bool on) { applied.push_back(on); };
    tray->calls.clear();
    shell.menuStartAtSignIn->click();
    fx.client().tasks.waitIdle();
    shell.menuStartAtSignIn->click();
    fx.client().tasks.waitIdle();
    EXPECT_EQ(applied, (std::vector<bool>{false, true}));
    EXPECT_EQ(tray->calls, (std::vector<std::string>{"checked 2 off", "checked 2 on"}));
    EXPECT_TRUE(c.startAtSignIn());

    // Clicks reach the handlers, which queue the window work.
    shell.menuHide->click();
    view->runQueued();
    auto calls = ws.takeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "hide");
    tray->leftClick(); // hidden: a left click shows
    view->runQueued();
    calls = ws.takeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "show");

    // Uninstall runs on the background tasks, one at a time: a click while
    // the flow is busy (its question open) is dropped.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> flows{0};
    shell.uninstall = [&] {
        ++flows;
        released.wait();
    };
    shell.menuUninstall->click();
    for (int i = 0; i < 400 && flows.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    shell.menuUninstall->click();
    shell.menuUninstall->click();
    release.set_value();
    fx.client().tasks.waitIdle();
    EXPECT_EQ(flows.load(), 1);
    shell.menuUninstall->click(); // free again
    fx.client().tasks.waitIdle();
    EXPECT_EQ(flows.load(), 2);

    // Quit: the click ends the program.
    shell.menuQuit->click();
    EXPECT_TRUE(shell.quitting());
    view->runQueued();
    EXPECT_EQ(std::count(view->calls.begin(), view->calls.end(), "terminate"), 1);
    tray->quit();
    shell.menuQuit->click(); // closed with the tray: nothing more happens
    settle();
}

// "Restart to update": only when offered, added hidden after Uninstall; it
// shows once an update is ready, and its click runs the hand-over on the
// background tasks, never on the tray's thread.
TEST_F(Shell, RestartToUpdateIsOfferedHiddenAndShownWhenReady) {
    auto tray = std::make_shared<FakeTray>();
    {
        std::unique_lock lock(shell.mu);
        shell.tray = tray;
    }
    EXPECT_FALSE(shell.showRestartToUpdate()) << "before the tray is ready: no item";
    std::atomic<int> restarts{0};
    std::thread::id ranOn;
    shell.offerRestartToUpdate([&] {
        ranOn = std::this_thread::get_id();
        ++restarts;
    });
    shell.onTrayReady();
    const std::vector<std::string> menu(tray->calls.begin() + 1, tray->calls.end()); // after the tooltip
    ASSERT_EQ(menu, (std::vector<std::string>{
                        "item Show Morvia | Show the Morvia window",
                        "item Hide Morvia | Hide the Morvia window",
                        "check item Start at sign-in | Start Morvia hidden in the tray when you sign in | on",
                        "item Uninstall Morvia | Remove Morvia from this Windows account",
                        "item Restart to update | Install the downloaded update and start again",
                        "visible 4 off",
                        "separator",
                        "item Quit Morvia | Close Morvia completely",
                    }));
    tray->calls.clear();
    ASSERT_TRUE(shell.showRestartToUpdate());
    EXPECT_EQ(tray->calls, std::vector<std::string>{"visible 4 on"});
    tray->items[4]->click();
    fx.client().tasks.waitIdle();
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_NE(ranOn, std::this_thread::get_id()) << "on the background tasks";
    tray->quit();
}

// Whether a connection to site.example fails for a declined proxy sign-in.
boost::asio::awaitable<bool> declinedDial() {
    auto dialed = co_await platform::dialRoute(co_await boost::asio::this_coro::executor, "https", "site.example",
                                               "443", std::chrono::steady_clock::now() + 10s);
    co_return !dialed && dialed.error().is(Error::Kind::declined);
}

// A proxy sign-in the user declined is not asked again by the connections
// that follow; opening the window from the tray (Show, or a left click) is
// the user's act after which the next connection asks once more.
TEST_F(Shell, OpeningTheWindowFromTheTrayAsksADeclinedProxySignInAgain) {
    withWindow();
    withView();
    shell.lastLayoutNudgeMillis.store(INT64_MAX / 2);
    // A proxy that wants Basic for everything.
    test::ScriptedSite proxy([](boost::asio::ip::tcp::socket& s) {
        if (test::ScriptedSite::readHead(s).empty()) return;
        test::ScriptedSite::send(s, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                    "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n");
    });
    std::atomic<int> asked{0};
    ASSERT_TRUE(platform::configureNetworkProxy({.explicitProxy = proxy.url(), .credentials = [&](const auto&) {
        ++asked;
        return std::optional<platform::ProxyCredentials>();
    }}));
    // One connection through the proxy: whether the user said no.
    auto dialDeclined = [] {
        boost::asio::io_context ioc;
        bool declined = false;
        boost::asio::co_spawn(ioc, declinedDial(), [&declined](std::exception_ptr e, bool d) {
            if (e) std::rethrow_exception(e);
            declined = d;
        });
        ioc.run_for(20s);
        return declined;
    };
    auto tray = std::make_shared<FakeTray>();
    {
        std::unique_lock lock(shell.mu);
        shell.tray = tray;
    }
    shell.onTrayReady();
    EXPECT_TRUE(dialDeclined());
    EXPECT_TRUE(dialDeclined());
    EXPECT_EQ(asked.load(), 1) << "declined once, asked once";
    shell.menuShow->click();
    EXPECT_TRUE(dialDeclined());
    EXPECT_EQ(asked.load(), 2);
    tray->leftClick();
    EXPECT_TRUE(dialDeclined());
    EXPECT_EQ(asked.load(), 3);
    EXPECT_NE(fx.logText().find("proxy sign-in: asked again, the window was opened from the tray"), std::string::npos);
    ASSERT_TRUE(platform::configureNetworkProxy({}));
    view->runQueued();
    tray->quit();
    settle();
}

} // namespace
} // namespace morvia
