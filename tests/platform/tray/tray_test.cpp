#include <gtest/gtest.h>

#include "platform/tray/tray.h"

namespace morvia {
namespace {

TEST(TrayMenuItem, ClicksReachTheHandlerUntilClosed) {
    platform::TrayMenuItem item;
    item.click(); // no handler yet: dropped
    int got = 0;
    item.onClick([&] { ++got; });
    item.click();
    item.click();
    EXPECT_EQ(got, 2);
    item.close();
    item.click();
    item.onClick([&] { got += 10; }); // a closed item takes no new handler
    item.click();
    EXPECT_EQ(got, 2);
}

} // namespace
} // namespace morvia
