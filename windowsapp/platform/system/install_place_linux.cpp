#include "platform/system/install_place.h"

#include "platform/files/paths.h"

namespace morvia::platform {

InstallKind installKindOf(const std::filesystem::path& executable) {
    if (executable.string().starts_with("/usr/")) return InstallKind::systemPackage;
    std::error_code ec;
    if (std::filesystem::is_regular_file(executable.parent_path() / "install-manifest.txt", ec)) {
        return InstallKind::forThisUser;
    }
    return InstallKind::other;
}

std::optional<std::string_view> whyUserCopyKeepsItsVersion() {
    // A `make install` copy would be updated by a Linux setup, which is not
    // built yet: it says so rather than pretending.
    return "no Linux setup is published to update a make install copy with";
}

std::string_view updateFeedPlatform() { return "linux-x64"; }

std::string_view updateHelperName() { return "morvia-update"; }

std::filesystem::path updatesFolder() {
    auto state = localStateDir();
    return state ? *state / "morvia" / "updates" : std::filesystem::path();
}

} // namespace morvia::platform
