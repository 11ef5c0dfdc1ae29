#include "communities/tenant_lists.h"

#include <set>

#include "base/text.h"
#include "communities/tenant.h"

namespace morvia {

RecentTenantList normalizeRecentTenants(const RecentTenantList& list, const SiteAddress& site) {
    RecentTenantList out;
    std::set<std::string> seen;
    for (const std::string& entry : list) {
        std::string slug = normalizeTenantSlugInput(entry, site);
        if (!seen.insert(tenantSessionKey(slug, site)).second) continue;
        out.push_back(std::move(slug));
        if (out.size() == kMaxRecentTenants) break;
    }
    return out;
}

RecentTenantList prependRecentTenant(const RecentTenantList& list, std::string_view community,
                                     const SiteAddress& site) {
    const std::string slug = normalizeTenantSlugInput(community, site);
    RecentTenantList next{slug};
    for (const std::string& entry : list) {
        if (next.size() >= kMaxRecentTenants) break;
        std::string normalized = normalizeTenantSlugInput(entry, site);
        if (normalized != slug) next.push_back(std::move(normalized));
    }
    return normalizeRecentTenants(next, site);
}

RecentTenantList removeRecentTenantEntry(const RecentTenantList& list, std::string_view community,
                                         const SiteAddress& site) {
    const std::string slug = normalizeTenantSlugInput(community, site);
    RecentTenantList kept;
    for (const std::string& entry : list) {
        std::string normalized = normalizeTenantSlugInput(entry, site);
        if (normalized != slug) kept.push_back(std::move(normalized));
    }
    return normalizeRecentTenants(kept, site);
}

TenantSessionMap normalizeTenantSessions(const TenantSessionMap& sessions, const SiteAddress& site) {
    TenantSessionMap out;
    for (const auto& [key, value] : sessions) {
        const std::string_view trimmed = trimSpace(value);
        if (trimmed.empty()) continue;
        std::string newKey = key == kDefaultTenantKey ? std::string(kDefaultTenantKey) : tenantSessionKey(key, site);
        out[std::move(newKey)] = std::string(trimmed);
    }
    return out;
}

bool hasTenantSessions(const TenantSessionMap& sessions) {
    for (const auto& [key, value] : sessions) {
        if (!trimSpace(value).empty()) return true;
    }
    return false;
}

} // namespace morvia
