// The single-instance lock: one holder at a time, free again once released.
#include <gtest/gtest.h>

#include "platform/files/paths.h"
#include "platform/process/instance_lock.h"
#include "support/test_support.h"

namespace morvia {
namespace {

TEST(SingleInstanceLock, SecondAcquireReportsAlreadyRunningUntilReleased) {
    test::TempDir runtime;
    // A directory of the test's own keeps an instance that is already running from holding the
    // lock first.
    test::EnvOverride dir("XDG_RUNTIME_DIR", platform::pathToUtf8(runtime.path()));
    auto first = platform::acquireSingleInstanceLock();
    ASSERT_TRUE(first) << first.error().message();
    // A successful call does not yet mean the lock is held: the value is either a lock or
    // AlreadyRunning.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*first));

    auto second = platform::acquireSingleInstanceLock();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<platform::AlreadyRunning>(*second));

    // Released by hand while `first` still lives, so the third acquire depends on release() and
    // not on the destructor.
    std::get<0>(*first)->release();
    std::get<0>(*first)->release(); // idempotent
    auto third = platform::acquireSingleInstanceLock();
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*third));
}

} // namespace
} // namespace morvia
