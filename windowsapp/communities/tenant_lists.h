// Canonical forms of the recent-communities list and the per-community
// session map kept in the settings file. Pure functions; any thread.
//
// An empty vector or map stands for the absent collection.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvia {

inline constexpr size_t kMaxRecentTenants = 12;

using RecentTenantList = std::vector<std::string>;
using TenantSessionMap = std::map<std::string, std::string>; // ordered by key bytes

// Normalised slugs, first occurrence per community key kept, at most 12.
RecentTenantList normalizeRecentTenants(const RecentTenantList& list);
// `community` first (also the main community, as ""), then the others.
RecentTenantList prependRecentTenant(const RecentTenantList& list, std::string_view community);
RecentTenantList removeRecentTenantEntry(const RecentTenantList& list, std::string_view community);

// Keys replaced by community keys, values trimmed, blank values dropped.
// When two keys meet, the value of the key later in byte order wins.
TenantSessionMap normalizeTenantSessions(const TenantSessionMap& sessions);
bool hasTenantSessions(const TenantSessionMap& sessions);

} // namespace morvia
