#include "platform/system/local_time.h"

namespace morvia::platform {

void breakDownTime(std::time_t when, std::tm& local, std::tm& utc) {
    localtime_s(&local, &when);
    gmtime_s(&utc, &when);
}

} // namespace morvia::platform
