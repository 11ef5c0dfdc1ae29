#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "support/shell_fixture.h"

namespace morvia {
namespace {

using test::FakeTray;
using test::Shell;

TEST_F(Shell, QuitActsOnceFromAnyThread) {
    withView();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { shell.quit(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(shell.quitting());
    EXPECT_EQ(view->runQueued(), 1u);
    EXPECT_EQ(std::count(view->calls.begin(), view->calls.end(), "terminate"), 1);
}

TEST_F(Shell, QuitBeforeTheWebViewEndsOnlyTheTray) {
    auto tray = std::make_shared<FakeTray>();
    {
        std::unique_lock lock(shell.mu);
        shell.tray = tray;
    }
    shell.quit();
    shell.quit();
    EXPECT_EQ(tray->quits, 1);
}

} // namespace
} // namespace morvia
