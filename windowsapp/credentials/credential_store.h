// Protected per-community sign-in credentials, one file per community
// ("credentials.<key>.bin") beside the settings file. The file holds the
// platform protection blob (platform/system/data_protection.h), made with the
// context "tenant-login:<key>", of the compact JSON
// {"identifier":...,"password":...,"site":...}: the site is the one the
// sign-in was captured on (appController::secretSiteOf), and a sign-in of
// another site is never used or sent. Files of earlier versions (no context,
// no site) are tied to the site in use when their community first loads them.
// No identifier or password is logged; sites are.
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

// A credential file opened, whatever site it belongs to. `legacy`: an
// earlier version's file (no site). Empty for a missing or empty file or a
// blank plaintext; an error for one that does not open or is malformed.
struct OpenedCredentialFile {
    storedLoginCredentials credentials;
    std::string site;
    bool legacy = false;
};
Result<OpenedCredentialFile> openCredentialFile(std::string_view path);

// The community key of the current community.
std::string credentialTenantKey(const appController& controller);
// The current community's credential file; "" when no settings folder can be had.
std::string credentialStorePath(const appController& controller);
// For the current community's site: empty (no error) for a missing file, a
// blank plaintext or a sign-in of another site (logged: "desktop sign-in for
// KEY not used: it was saved for A, not B", and the change of site address
// once a run). A file of an earlier version is rewritten tied to the site in
// use (logged) and used.
Result<storedLoginCredentials> loadStoredLoginCredentials(const appController& controller);
// An empty identifier or password deletes the file instead.
// Errors: "desktop credential path is not available" (no settings folder),
// "desktop sign-in not saved: the site address is not valid".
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
