// The shared state's community selection (its TenantChoices): the chosen
// and recent communities, read under the settings read lock, changed
// under the write lock through the file write.
#include <mutex>

#include "communities/tenant.h"
#include "communities/tenant_lists.h"
#include "state/controller.h"

namespace morvia {

bool appController::isTenantConfigured() const {
    if (policies.community) return true;
    std::shared_lock lock(settingsMu);
    return settings.TenantInitialized;
}

std::string appController::currentTenantSlug() const {
    if (policies.community) return *policies.community;
    std::string slug;
    {
        std::shared_lock lock(settingsMu);
        slug = settings.TenantSlug;
    }
    return normalizeTenantSlugInput(slug, site);
}

Result<std::string> appController::currentHostedDesktopAppURL() const {
    return hostedDesktopAppURLForTenant(currentTenantSlug(), site);
}

RecentTenantList appController::recentTenants() const {
    std::shared_lock lock(settingsMu);
    return settings.RecentTenants;
}

Result<TenantSelection> appController::updateTenantSelection(std::string_view community) {
    const std::string slug = normalizeTenantSlugInput(community, site);
    if (policies.community && slug != *policies.community) {
        return fail("the community is set by your organisation's policy");
    }
    std::unique_lock lock(settingsMu);
    const std::string previous = normalizeTenantSlugInput(settings.TenantSlug, site);
    settings.TenantInitialized = true;
    settings.TenantSlug = slug;
    settings.RecentTenants = prependRecentTenant(settings.RecentTenants, slug, site);
    settings.RememberLogin = hasTenantSessions(settings.TenantSessions);
    // The in-memory change stays even when the file cannot be written: the
    // running client uses the new community at once.
    if (auto st = saveSettingsLocked(); !st) return fail(st.error());
    return TenantSelection{slug, slug != previous};
}

Status appController::removeRecentTenant(std::string_view community) {
    std::unique_lock lock(settingsMu);
    settings.RecentTenants = removeRecentTenantEntry(settings.RecentTenants, community, site);
    return saveSettingsLocked();
}

} // namespace morvia
