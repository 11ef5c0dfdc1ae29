#include "app/update_control.h"

#include <memory>
#include <mutex>

#include "app/build_identity.h"
#include "core/log.h"
#include "platform/files/paths.h"
#include "platform/system/install_place.h"
#include "platform/tray/tray.h"
#include "shell/shell_window.h"
#include "state/controller.h"
#include "updates/self_update.h"
#include "updates/update_apply.h"

namespace morvia {

namespace {

// The newest believed feed's "published" time (updates/updater.h).
constexpr char kFeedSeenFile[] = "update-feed-published.txt";

// On the updater's thread: queues showing the tray's item and saying so.
void showRestartItem(TaskRunner& tasks, ShellWindow& shell, const std::string& version) {
    (void)tasks.post([&shell, version] {
        if (!shell.showRestartToUpdate()) return;
        auto t = shell.currentTray();
        if (!t) return;
        (void)t->notify("Update ready", "Morvia Community " + version +
                                            " is ready. Choose \"Restart to update\" in the tray menu, or it is "
                                            "installed when you next quit.",
                        [] {});
    });
}

} // namespace

UpdateControl prepareUpdates(appController& c, ShellWindow& shell, TaskRunner& tasks,
                             std::vector<std::string> arguments) {
    auto exe = platform::executablePath();
    if (!exe) return {};
    const std::filesystem::path folder = platform::updatesFolder();
    if (auto failure = takeUpdateFailure(folder)) {
        logf("{}", failure->message);
        // Shown once the tray is there; the log has it either way.
        (void)tasks.postAt(TaskRunner::Clock::now() + std::chrono::seconds(3), [&shell, text = failure->message] {
            if (auto t = shell.currentTray()) (void)t->notify("Update not installed", text, [] {});
        });
    }
    const UpdateDecision decision = decideUpdates(c.policies, *exe);
    if (!decision.updates) {
        logf("updates: off ({})", decision.why);
        return {};
    }
    const std::string feed = updateFeedAddress(c.policies, c.site);
    if (feed.empty()) {
        logf("updates: off (no site address to read the feed from)");
        return {};
    }
    UpdateSettings settings{feed, std::string(clientVersion()), std::string(updateSigningKey()), folder};
    {
        // Beside the settings, in a file of its own: the settings' format
        // stays as it is.
        std::shared_lock lock(c.settingsMu);
        if (!c.settingsPath.empty()) settings.seenFile = c.settingsPath.parent_path() / kFeedSeenFile;
    }
    auto update = std::make_shared<SelfUpdate>(std::move(settings), exe->parent_path(), std::move(arguments),
                                               [&tasks, &shell](const ReadyUpdate& ready) {
                                                   showRestartItem(tasks, shell, ready.offer.version);
                                               });
    logf("updates: on ({}, every {} h)", feed,
         std::chrono::duration_cast<std::chrono::hours>(UpdateSettings{}.interval).count());
    return {[update] { update->start(); },
            [&c, update] {
                update->stop();
                bool uninstalled = false;
                {
                    std::shared_lock lock(c.settingsMu);
                    uninstalled = c.settingsRetired;
                }
                // An uninstall ends the client too: nothing is installed again.
                if (!uninstalled) (void)update->handOver(false);
            },
            [&shell, update] {
                if (update->handOver(true)) shell.quit();
            }};
}

} // namespace morvia
