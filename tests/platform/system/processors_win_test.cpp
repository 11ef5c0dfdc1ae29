// The processor count follows the process's affinity mask, not the
// machine's processor count.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/system/processors.h"

namespace morvia {
namespace {

TEST(UsableProcessorsWin, FollowTheProcessAffinityMask) {
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    ASSERT_NE(process, 0u);
    const DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    const unsigned restricted = platform::usableProcessorCount();
    SetProcessAffinityMask(GetCurrentProcess(), process);
    EXPECT_EQ(restricted, 1u) << "restricted to one processor";
    EXPECT_GE(platform::usableProcessorCount(), 1u);
}

} // namespace
} // namespace morvia
