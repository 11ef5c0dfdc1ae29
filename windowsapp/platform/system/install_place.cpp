#include "platform/system/install_place.h"

namespace morvia::platform {

bool isDevelopmentBuild(const std::filesystem::path& executable) {
    std::error_code ec;
    for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
        if (dir == dir.parent_path()) break;
    }
    return false;
}

} // namespace morvia::platform
