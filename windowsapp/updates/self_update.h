// Whether this copy keeps itself current, and the running updater with the
// hand-over of what it made ready (updates/updater.h, updates/update_apply.h).
// The hand-over happens once: after "Restart to update" (installed and
// started again), or when the client ends with an update waiting (at a quit
// or a sign-out: installed for the next start). What the tray shows and
// when the client ends are the composition root's (app/update_control.h),
// which builds this from the policies, the settings and the built-in
// version and key.
//
// Threading: decideUpdates and updateFeedAddress on any thread. A
// SelfUpdate is started and stopped by its owner; handOver may be called
// from any thread, and only the first call that finds an update hands it
// over.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "communities/tenant.h"
#include "state/policies.h"
#include "updates/updater.h"

namespace morvia {

// Whether this copy updates itself, and why not when it does not (for the
// log): a policy turned updates off, a development build, a copy installed
// for the machine or by a package manager, a copy for this user on an OS
// with no setup to update it, or no installed copy at all.
struct UpdateDecision {
    bool updates = false;
    std::string why;
};
UpdateDecision decideUpdates(const Policies& policies, const std::filesystem::path& executable);

// The feed address: the policy's, else the public site's own on `site` for
// this OS; empty when there is no valid site address to read it from.
std::string updateFeedAddress(const Policies& policies, const SiteAddress& site = {});

class SelfUpdate {
public:
    // `installFolder` is the running copy's, `arguments` the client's (for
    // the restart); `onReady` as Updater's (on the updater's thread, once
    // per version made ready, must only queue work).
    SelfUpdate(UpdateSettings settings, std::filesystem::path installFolder, std::vector<std::string> arguments,
               std::function<void(const ReadyUpdate&)> onReady);
    SelfUpdate(const SelfUpdate&) = delete;
    SelfUpdate& operator=(const SelfUpdate&) = delete;

    void start();
    // Joins the updater; a download in progress keeps its part.
    void stop();
    // Hands the waiting update to the helper (updates/update_apply.h);
    // `restart` starts the new version with the client's arguments. False
    // when none waits or it could not be handed over (logged): a later call
    // may try again. False for good when it is not a restart and that
    // version failed before (it is not applied again by itself).
    bool handOver(bool restart);

private:
    const std::filesystem::path folder_;
    const std::filesystem::path installFolder_;
    const std::vector<std::string> arguments_;
    std::atomic<bool> handedOver_{false};
    Updater updater_;
};

} // namespace morvia
