/*
 * Puts stored community names and session maps into canonical form, always into a new collection,
 * leaving the argument as it was. Both list edits compare slugs after normalising, rebuild the
 * vector and end in normalizeRecentTenants, which settles duplicates and the length limit for
 * them. The session map goes through the same key function, so lists and sessions agree on which
 * names mean one community.
 */
#include "communities/tenant_lists.h"

#include <set>

#include "base/text.h"
#include "communities/tenant.h"

namespace morvia {

RecentTenantList normalizeRecentTenants(const RecentTenantList& list) {
    RecentTenantList out;
    std::set<std::string> seen;
    for (const std::string& entry : list) {
        std::string slug = normalizeTenantSlugInput(entry);
        // Duplicates are judged by session key, so the main community, whose slug is empty, takes
        // one place under "__default__".
        if (!seen.insert(tenantSessionKey(slug)).second) continue;
        out.push_back(std::move(slug));
        if (out.size() == kMaxRecentTenants) break;
    }
    return out;
}

RecentTenantList prependRecentTenant(const RecentTenantList& list, std::string_view community) {
    const std::string slug = normalizeTenantSlugInput(community);
    RecentTenantList next{slug};
    for (const std::string& entry : list) {
        // The new slug already fills one place, so a list of 12 other communities loses its last
        // entry.
        if (next.size() >= kMaxRecentTenants) break;
        std::string normalized = normalizeTenantSlugInput(entry);
        if (normalized != slug) next.push_back(std::move(normalized));
    }
    return normalizeRecentTenants(next);
}

RecentTenantList removeRecentTenantEntry(const RecentTenantList& list, std::string_view community) {
    const std::string slug = normalizeTenantSlugInput(community);
    RecentTenantList kept;
    for (const std::string& entry : list) {
        std::string normalized = normalizeTenantSlugInput(entry);
        if (normalized != slug) kept.push_back(std::move(normalized));
    }
    return normalizeRecentTenants(kept);
}

TenantSessionMap normalizeTenantSessions(const TenantSessionMap& sessions) {
    TenantSessionMap out;
    for (const auto& [key, value] : sessions) {
        const std::string_view trimmed = trimSpace(value);
        if (trimmed.empty()) continue;
        // The default key holds underscores, which no slug may contain, so it is kept as it stands
        // instead of being normalised.
        std::string newKey = key == kDefaultTenantKey ? std::string(kDefaultTenantKey) : tenantSessionKey(key);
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
