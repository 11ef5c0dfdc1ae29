// The desktop entry (morvia-community.desktop) is the application's
// identity on Linux desktops; nothing is set at run time.
#include "platform/system/app_identity.h"

namespace morvia::platform {

Status adoptApplicationIdentity() { return {}; }

Result<ShortcutMark> markShortcutWithIdentity(const std::filesystem::path&, const std::filesystem::path&) {
    return ShortcutMark::notOurs;
}

Result<std::optional<std::string>> shortcutIdentity(const std::filesystem::path&) { return std::nullopt; }

std::vector<std::filesystem::path> startMenuShortcuts() { return {}; }

} // namespace morvia::platform
