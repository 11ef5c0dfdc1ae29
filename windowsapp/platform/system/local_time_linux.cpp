#include "platform/system/local_time.h"

namespace morvia::platform {

void breakDownTime(std::time_t when, std::tm& local, std::tm& utc) {
    localtime_r(&when, &local);
    gmtime_r(&when, &utc);
}

} // namespace morvia::platform
