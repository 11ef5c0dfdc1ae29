// Community names and addresses. A community is named by its slug: lower-case
// a-z, 0-9 and single inner hyphens; the empty slug is the main community.
// Every function here is pure apart from reading two environment variables
// afresh on each call, and those only where no SiteAddress fixes the site;
// all are safe on any thread.
//
// Where a function takes "any text" it normalises it first, so raw input,
// stored values and slugs may be passed alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia {

inline constexpr std::string_view kDefaultTenantBaseDomain = "morvia.chat";
inline constexpr std::string_view kDefaultPublicBaseURL = "https://www.morvia.chat";
inline constexpr std::string_view kDefaultTenantKey = "__default__";
inline constexpr std::string_view kTenantChooserPath = "/__desktop/tenant";

// Where the hosted site is, and so under which base domain each community
// has its sub-domain. An address decided at start (the policy's) is held
// here and used as it is, whatever the environment says; without one
// MORVIA_PUBLIC_BASE_URL and MORVIA_TENANT_BASE_DOMAIN are read afresh on
// each use. Every function below that decides a community's slug, name or
// host takes one, so none falls back to the environment while a policy is
// set. A plain value: copy it freely, any thread.
struct SiteAddress {
    std::optional<std::string> fixed;
    // The fixed address, else the environment's (trimmed), else
    // kDefaultPublicBaseURL. Not checked here; the functions below check it.
    std::string configured() const;
    // The communities' base domain: baseDomainOfSiteAddress of the fixed
    // address; without one MORVIA_TENANT_BASE_DOMAIN, trimmed, lower-cased,
    // one leading "." removed, or the default when that leaves nothing.
    // Never empty without a fixed address.
    std::string baseDomain() const;
};

// The base domain a site address implies: its host and port without a
// leading "www.". Pure.
std::string baseDomainOfSiteAddress(const std::string& siteAddress);

// First label of the base domain that is neither empty nor "www"; "main" when none.
std::string mainCommunitySlugAlias(const SiteAddress& site);

std::string normalizeTenantSlugInput(std::string_view text, const SiteAddress& site);
// The slug, or "__default__" for the main community. Never empty.
std::string tenantSessionKey(std::string_view text, const SiteAddress& site);

std::string mainCommunityDisplayLabel(const SiteAddress& site);
std::string communityDisplayLabel(std::string_view text, const SiteAddress& site);
std::string communityHostLabel(std::string_view text, const SiteAddress& site);
std::string communityBrandingImageURL(std::string_view text, const SiteAddress& site);

// The hosted address of a community on `site`. Errors:
// "could not parse desktop upstream URL %q: %w",
// "desktop upstream URL %q is missing a scheme or host",
// "desktop upstream URL must use HTTPS".
Result<std::string> hostedDesktopAppURLForTenant(std::string_view text, const SiteAddress& site);
Result<std::string> hostedDesktopAppURL(const SiteAddress& site);
// The origin a community's requests go to ("https://club.morvia.chat", the
// host lower-cased, a default port left out): what its saved session and
// sign-in belong to. The errors of hostedDesktopAppURLForTenant.
Result<std::string> hostedCommunityOrigin(std::string_view text, const SiteAddress& site);

// A path on the proxy's own origin that is never the chooser and holds no
// control character; "/" otherwise.
std::string sanitizeLocalReturnPath(std::string_view text);

} // namespace morvia
