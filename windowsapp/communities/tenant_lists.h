// Canonical forms of the recent-communities list and the per-community
// session map kept in the settings file, communities named as on `site`
// (communities/tenant.h). Pure functions but for what SiteAddress reads;
// any thread.
//
// An empty vector or map stands for the absent collection.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "communities/tenant.h"

namespace morvia {

inline constexpr size_t kMaxRecentTenants = 12;

using RecentTenantList = std::vector<std::string>;
using TenantSessionMap = std::map<std::string, std::string>; // ordered by key bytes

// Normalised slugs, first occurrence per community key kept, at most 12.
RecentTenantList normalizeRecentTenants(const RecentTenantList& list, const SiteAddress& site);
// `community` first (also the main community, as ""), then the others.
RecentTenantList prependRecentTenant(const RecentTenantList& list, std::string_view community,
                                     const SiteAddress& site);
RecentTenantList removeRecentTenantEntry(const RecentTenantList& list, std::string_view community,
                                         const SiteAddress& site);

// Keys replaced by community keys, values trimmed, blank values dropped.
// When two keys meet, the value of the key later in byte order wins.
TenantSessionMap normalizeTenantSessions(const TenantSessionMap& sessions, const SiteAddress& site);
bool hasTenantSessions(const TenantSessionMap& sessions);

} // namespace morvia
