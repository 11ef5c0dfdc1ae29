// What an administrator presets for every user of a machine, and what the
// client makes of it (the values as stored: platform/system/policy_store.h).
//
//   SiteAddress    text, https://host[:port]  the public site's address (its
//                  communities are sub-domains of it without "www.")
//   Community      text                       the one community the client
//                  shows ("" for the main one): the chooser shows only it
//   StartAtSignIn  0 or 1 (true/false)        start at sign-in forced off or
//                  on; the tray's item shows it, checked or not, and is
//                  disabled
//   AutoUpdate     0 or 1                     0: the client never looks for,
//                  downloads or applies an update
//   UpdateFeed     text, https://...          where the update feed is read
//                  (by default on the site's own origin)
//   Proxy          text, "direct" or http://host:port  the proxy for every
//                  connection, above the command line's --proxy and the
//                  settings file's "proxy"
//
// The machine's value wins over the user's. A value of the wrong type or
// form, or a name not listed here, is ignored and said to be; the rest
// still applies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "communities/tenant.h" // baseDomainOfSiteAddress, which the site address implies
#include "platform/system/policy_store.h"

namespace morvia {

struct Policies {
    std::optional<std::string> siteAddress; // normalised: scheme, host, port; no path
    std::optional<std::string> community;   // a slug; "" is the main community
    std::optional<bool> startAtSignIn;
    std::optional<bool> autoUpdate;
    std::optional<std::string> updateFeed;
    std::optional<std::string> proxy; // as parseProxyRoute reads it

    bool operator==(const Policies&) const = default;
};

struct PolicyReading {
    Policies policies;
    // The log's words, one line each: "SiteAddress = https://... (HKLM\...)".
    std::vector<std::string> applied;
    // "StartAtSignIn in HKCU\...: not 0 or 1", "could not read ...: ...".
    std::vector<std::string> ignored;
};

// The sources in the order of precedence (the machine's first). A Community
// policy is read under the site the policies decide (its base domain), or
// without a SiteAddress policy under the environment's, read then; pure
// otherwise.
PolicyReading interpretPolicies(const std::vector<Result<platform::PolicySource>>& sources);

} // namespace morvia
