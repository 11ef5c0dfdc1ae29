// The processor count follows the thread's CPU affinity (what taskset or a
// container's cpuset gives), not the machine's processor count.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "platform/system/processors.h"

namespace morvia {
namespace {

TEST(UsableProcessors, FollowTheThreadsAffinity) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &all)) cpus.push_back(i);
    }
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(platform::usableProcessorCount(), cpus.size()) << "unrestricted: every processor the test may use";

    // A thread of its own, so the test process keeps its affinity.
    for (size_t want : {size_t{1}, size_t{2}}) {
        if (want > cpus.size()) continue;
        unsigned seen = 0;
        std::thread t([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &some);
            if (pthread_setaffinity_np(pthread_self(), sizeof some, &some) == 0) seen = platform::usableProcessorCount();
        });
        t.join();
        EXPECT_EQ(seen, want) << "restricted to " << want << " of " << cpus.size() << " processors";
    }
}

} // namespace
} // namespace morvia
