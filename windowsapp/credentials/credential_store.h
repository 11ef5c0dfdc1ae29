// Protected per-community sign-in credentials kept beside the settings file.
#pragma once

#include <optional>
#include <string>

namespace morvia {

// The community whose stored sign-in credentials were saved most recently
// ("" for the main community), or nothing when none are stored.
//
// This build does not store sign-in credentials yet, so there is never a
// community to find; start-up then behaves as on a first run.
std::optional<std::string> inferTenantFromStoredLoginCredentials();

} // namespace morvia
