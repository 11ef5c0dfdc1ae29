#include "app/startup_registration.h"

#include "core/log.h"
#include "platform/files/paths.h"
#include "platform/system/install_place.h"
#include "platform/system/startup_entry.h"
#include "state/controller.h"

namespace morvia {

void ensureStartupRegistration(const appController& controller, std::optional<std::filesystem::path> executable) {
    if (!executable) {
        auto exe = platform::executablePath();
        if (!exe) {
            logf("startup registration skipped: {}", exe.error());
            return;
        }
        executable = *exe;
    }
    if (platform::isDevelopmentBuild(*executable)) return;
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
