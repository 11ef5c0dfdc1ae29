#include "app/startup_registration.h"

#include "core/log.h"
#include "platform/files/paths.h"
#include "platform/system/startup_entry.h"
#include "state/controller.h"

namespace morvia {

bool isDevelopmentBuild(const std::filesystem::path& executable) {
    std::error_code ec;
    for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
        if (dir == dir.parent_path()) break;
    }
    return false;
}

void ensureStartupRegistration(const appController& controller, std::optional<std::filesystem::path> executable) {
    if (!executable) {
        auto exe = platform::executablePath();
        if (!exe) {
            logf("startup registration skipped: {}", exe.error());
            return;
        }
        executable = *exe;
    }
    if (isDevelopmentBuild(*executable)) return;
    if (!controller.startAtSignIn()) {
        // Turned off from the tray: an entry left from before goes.
        if (auto entries = platform::openStartupEntries(platform::StartupAccess::openForRemoval)) {
            (*entries)->deleteOlder();
            if ((*entries)->deleteCurrent()) logf("startup registration removed: turned off");
        }
        return;
    }
    auto entries = platform::openStartupEntries(platform::StartupAccess::createForUpdate);
    if (!entries) {
        logf("startup registration failed: {}", entries.error());
        return;
    }
    auto stored = (*entries)->storedForm(platform::pathToUtf8(*executable), platform::pathToUtf8(controller.repoRoot));
    (*entries)->deleteOlder();
    if (!stored) {
        // An entry the desktop would reject (or start wrongly) helps nobody;
        // whatever an earlier start wrote stays until a start can do better.
        logf("startup registration failed: {}", stored.error());
        return;
    }
    if (auto current = (*entries)->readCurrent(); current && *current == *stored) return;
    if (auto st = (*entries)->writeCurrent(*stored); !st) {
        logf("startup registration write failed: {}", st.error());
        return;
    }
    logf("startup registration updated");
}

void removeStartupRegistration() {
    auto entries = platform::openStartupEntries(platform::StartupAccess::openForRemoval);
    if (!entries) {
        logf("startup removal skipped: {}", entries.error());
        return;
    }
    (*entries)->deleteOlder();
    if (auto st = (*entries)->deleteCurrent(); !st && !st.error().is(Error::Kind::notFound)) {
        logf("startup registration removal failed: {}", st.error());
        return;
    }
    logf("startup registration removed");
}

} // namespace morvia
