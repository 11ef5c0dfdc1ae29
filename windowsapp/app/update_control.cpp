#include "app/update_control.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "app/build_identity.h"
#include "app/startup_registration.h"
#include "app/update_apply.h"
#include "app/updater.h"
#include "communities/tenant.h"
#include "core/log.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/system/install_place.h"
#include "platform/tray/tray.h"
#include "shell/shell_window.h"
#include "state/controller.h"

namespace morvia {

namespace {

#ifdef _WIN32
constexpr char kFeedPlatform[] = "windows-x64";
#else
constexpr char kFeedPlatform[] = "linux-x64";
#endif
// The newest believed feed's "published" time (app/updater.h).
constexpr char kFeedSeenFile[] = "update-feed-published.txt";

// What the running updater and the hand-over share. The hand-over happens
// once: after "Restart to update", or at the end.
struct UpdateState {
    std::unique_ptr<Updater> updater;
    std::vector<std::string> arguments;
    std::filesystem::path folder;
    std::filesystem::path installFolder;
    std::atomic<bool> handedOver{false};

    // Hands the waiting update to the helper; false when none waits or it
    // could not be handed over (logged).
    bool handOver(bool restart) {
        if (!updater || handedOver.exchange(true)) return false;
        auto ready = updater->ready();
        if (!ready) {
            handedOver.store(false);
            return false;
        }
        if (!restart && updateFailedBefore(folder, ready->offer.version)) return false;
        const Status st = handOverUpdate({ready->setup, installFolder, ready->offer.version, restart, arguments,
                                          platform::currentProcessId()},
                                         folder);
        if (!st) {
            logf("update {} not applied: {}", ready->offer.version, st.error());
            handedOver.store(false);
            return false;
        }
        logf("update {} handed over to the setup{}", ready->offer.version, restart ? "; starting again" : "");
        return true;
    }
};

} // namespace

UpdateDecision decideUpdates(const appController& c, const std::filesystem::path& executable) {
    if (c.policies.autoUpdate == false) return {false, "a policy turned them off"};
    if (isDevelopmentBuild(executable)) return {false, "a development build"};
    switch (platform::installKindOf(executable)) {
    case platform::InstallKind::forThisUser:
#ifdef _WIN32
        return {true, ""};
#else
        // A `make install` copy would be updated by a Linux setup, which is
        // not built yet: it says so rather than pretending.
        return {false, "no Linux setup is published to update a make install copy with"};
#endif
    case platform::InstallKind::forTheMachine: return {false, "installed for the whole machine (its installer updates it)"};
    case platform::InstallKind::systemPackage: return {false, "installed by the system's package manager"};
    case platform::InstallKind::other: break;
    }
    return {false, "not an installed copy"};
}

std::string updateFeedAddress(const appController& c) {
    if (c.policies.updateFeed) return *c.policies.updateFeed;
    auto site = hostedDesktopAppURL();
    return site ? defaultUpdateFeedURL(*site, kFeedPlatform) : std::string();
}

UpdateControl prepareUpdates(appController& c, ShellWindow& shell, std::vector<std::string> arguments) {
    auto exe = platform::executablePath();
    if (!exe) return {};
    const std::filesystem::path folder = platform::updatesFolder();
    if (auto failure = takeUpdateFailure(folder)) {
        logf("{}", failure->message);
        // Shown once the tray is there; the log has it either way.
        (void)c.tasks.postAt(TaskRunner::Clock::now() + std::chrono::seconds(3), [&shell, text = failure->message] {
            if (auto t = shell.currentTray()) (void)t->notify("Update not installed", text, [] {});
        });
    }
    const UpdateDecision decision = decideUpdates(c, *exe);
    if (!decision.updates) {
        logf("updates: off ({})", decision.why);
        return {};
    }
    const std::string feed = updateFeedAddress(c);
    if (feed.empty()) {
        logf("updates: off (no site address to read the feed from)");
        return {};
    }
    auto state = std::make_shared<UpdateState>();
    state->arguments = std::move(arguments);
    state->folder = folder;
    state->installFolder = exe->parent_path();
    UpdateSettings settings{feed, std::string(clientVersion()), std::string(updateSigningKey()), folder};
    {
        // Beside the settings, in a file of its own: the settings' format
        // stays as it is.
        std::shared_lock lock(c.settingsMu);
        if (!c.settingsPath.empty()) settings.seenFile = c.settingsPath.parent_path() / kFeedSeenFile;
    }
    state->updater = std::make_unique<Updater>(std::move(settings), [&c, &shell](const ReadyUpdate& ready) {
        (void)c.tasks.post([&shell, version = ready.offer.version] {
            if (!shell.showRestartToUpdate()) return;
            auto t = shell.currentTray();
            (void)t->notify("Update ready", "Morvia Community " + version +
                                                " is ready. Choose \"Restart to update\" in the tray menu, or it is "
                                                "installed when you next quit.",
                            [] {});
        });
    });
    logf("updates: on ({}, every {} h)", feed,
         std::chrono::duration_cast<std::chrono::hours>(UpdateSettings{}.interval).count());
    return {[state] { state->updater->start(); },
            [&c, state] {
                state->updater->stop();
                bool uninstalled = false;
                {
                    std::shared_lock lock(c.settingsMu);
                    uninstalled = c.settingsRetired;
                }
                // An uninstall ends the client too: nothing is installed again.
                if (!uninstalled) (void)state->handOver(false);
            },
            [&shell, state] {
                if (state->handOver(true)) shell.quit();
            }};
}

} // namespace morvia
