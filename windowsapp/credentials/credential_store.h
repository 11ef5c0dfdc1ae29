// Protected per-community sign-in credentials, one file per community
// ("credentials.<key>.bin") beside the settings file. The file holds the
// platform protection blob (platform/system/data_protection.h) of the compact JSON
// {"identifier":...,"password":...}. No identifier or password is logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia {

class appController;

struct storedLoginCredentials {
    std::string Identifier; // trimmed
    std::string Password;   // as submitted
};

std::string credentialStoreDirectoryForSettingsPath(std::string_view settingsPath);
std::string credentialStorePathForTenantKey(std::string_view settingsPath, std::string_view key);
std::optional<std::string> credentialTenantKeyFromPath(std::string_view path);

// Empty credentials (no error) for a missing file or a blank plaintext.
Result<storedLoginCredentials> loadStoredLoginCredentialsFromPath(std::string_view path);

// The community key of the current community.
std::string credentialTenantKey(const appController& controller);
// The current community's credential file; "" when no settings folder can be had.
std::string credentialStorePath(const appController& controller);
Result<storedLoginCredentials> loadStoredLoginCredentials(const appController& controller);
// An empty identifier or password deletes the file instead.
// Error when there is no settings folder: "desktop credential path is not available".
Status saveStoredLoginCredentials(const appController& controller, std::string_view identifier,
                                  std::string_view password);
// The same for the community `slug` (the one a sign-in was sent for), not
// the chosen one. Leaves the file untouched when it already holds the pair.
// Asks the platform's protection (the Secret Service on Linux) and writes a
// file: never on the proxy's I/O threads.
Status saveStoredLoginCredentialsFor(const appController& controller, std::string_view slug,
                                     std::string_view identifier, std::string_view password);
Status clearStoredLoginCredentials(const appController& controller);

// The community whose valid credential file is newest (ties: the name that
// sorts first); "" stands for the main community. Nothing when none.
// Reads only settingsPath (it runs inside the settings load).
std::optional<std::string> inferTenantFromStoredLoginCredentials(const appController& controller);

} // namespace morvia
