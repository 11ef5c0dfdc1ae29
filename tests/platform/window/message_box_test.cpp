#include <gtest/gtest.h>

#include <string>

#include "platform/window/message_box.h"

namespace morvia {
namespace {

// A text that no platform string can carry shows nothing and is no answer.
TEST(MessageBoxes, NulCharacterShowsNothing) {
    const std::string withNul("Morvia\0failed", 13);
    EXPECT_EQ(platform::showNativeMessageBox(0, withNul, "message", platform::kInfoBoxFlags), 0);
    EXPECT_EQ(platform::showNativeMessageBox(0, "title", withNul, platform::kQuestionBoxFlags), 0);
    EXPECT_FALSE(platform::confirmMessageBox(0, withNul, "Uninstall?"));
}

} // namespace
} // namespace morvia
