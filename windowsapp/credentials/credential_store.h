// Protected per-community sign-in credentials kept beside the settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morvia {

// The community whose stored sign-in credentials were saved most recently
// ("" for the main community), or nothing when none are stored.
//
// This build does not store sign-in credentials yet, so there is never a
// community to find; start-up then behaves as on a first run.
std::optional<std::string> inferTenantFromStoredLoginCredentials();

// Stores a captured sign-in for the current community. This build has no
// protected store yet and reports that as the error, so no credential is
// ever kept in the clear.
Status saveStoredLoginCredentials(std::string_view identifier, std::string_view password);

} // namespace morvia
