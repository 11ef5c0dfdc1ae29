#include "platform/system/processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace morvia::platform {

unsigned usableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
    }
    // More processors than a cpu_set_t holds, or no answer.
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace morvia::platform
