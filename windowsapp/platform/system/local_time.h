// The calendar fields of a moment, in local time and in UTC. Thread-safe
// (the C library's reentrant forms).
#pragma once

#include <ctime>

namespace morvia::platform {

void breakDownTime(std::time_t when, std::tm& local, std::tm& utc);

} // namespace morvia::platform
