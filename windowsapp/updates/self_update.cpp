#include "updates/self_update.h"

#include "communities/tenant.h"
#include "core/log.h"
#include "platform/process/process.h"
#include "platform/system/install_place.h"
#include "updates/update_apply.h"

namespace morvia {

UpdateDecision decideUpdates(const Policies& policies, const std::filesystem::path& executable) {
    if (policies.autoUpdate == false) return {false, "a policy turned them off"};
    if (platform::isDevelopmentBuild(executable)) return {false, "a development build"};
    switch (platform::installKindOf(executable)) {
    case platform::InstallKind::forThisUser:
        if (auto why = platform::whyUserCopyKeepsItsVersion()) return {false, std::string(*why)};
        return {true, ""};
    case platform::InstallKind::forTheMachine: return {false, "installed for the whole machine (its installer updates it)"};
    case platform::InstallKind::systemPackage: return {false, "installed by the system's package manager"};
    case platform::InstallKind::other: break;
    }
    return {false, "not an installed copy"};
}

std::string updateFeedAddress(const Policies& policies, const SiteAddress& site) {
    if (policies.updateFeed) return *policies.updateFeed;
    auto address = hostedDesktopAppURL(site);
    return address ? defaultUpdateFeedURL(*address, platform::updateFeedPlatform()) : std::string();
}

SelfUpdate::SelfUpdate(UpdateSettings settings, std::filesystem::path installFolder,
                       std::vector<std::string> arguments, std::function<void(const ReadyUpdate&)> onReady)
    : folder_(settings.folder), installFolder_(std::move(installFolder)), arguments_(std::move(arguments)),
      updater_(std::move(settings), std::move(onReady)) {}

void SelfUpdate::start() { updater_.start(); }

void SelfUpdate::stop() { updater_.stop(); }

bool SelfUpdate::handOver(bool restart) {
    if (handedOver_.exchange(true)) return false;
    auto ready = updater_.ready();
    if (!ready) {
        handedOver_.store(false);
        return false;
    }
    if (!restart && updateFailedBefore(folder_, ready->offer.version)) return false;
    const Status st = handOverUpdate(
        {ready->setup, installFolder_, ready->offer.version, restart, arguments_, platform::currentProcessId()}, folder_);
    if (!st) {
        logf("update {} not applied: {}", ready->offer.version, st.error());
        handedOver_.store(false);
        return false;
    }
    logf("update {} handed over to the setup{}", ready->offer.version, restart ? "; starting again" : "");
    return true;
}

} // namespace morvia
