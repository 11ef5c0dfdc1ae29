// The per-user settings record and its JSON file "chat.settings" in the
// "morvia" folder of the roaming application data directory.
//
// Format (kept byte for byte, other versions of the client read it): one
// object, two-space indent, members in the order of the record, optional
// members omitted, sealed_sessions keys sorted, "<", ">" and "&" written as
// \u003c, \u003e and \u0026, no line feed after the closing brace.
//
// Sessions never rest in the file in the clear: "sealed_sessions" maps each
// community key to the hexadecimal platform protection blob
// (platform/system/data_protection.h) of its session and site, made with the
// context sessionProtectionContext(key), so a blob moved under another key
// does not open, and one of another site is not used. Files of earlier versions kept them in the clear ("saved_session",
// "tenant_sessions"); those are still read, and loadSettings rewrites such a
// file sealed at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "communities/tenant_lists.h"

namespace morvia {

inline constexpr std::string_view kSettingsDirName = "morvia";
inline constexpr std::string_view kSettingsFileName = "chat.settings";

// Where the window was when the user last put it away: its normal (not
// maximised) bounds and whether it was maximised.
struct savedWindowPlacement {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
    bool operator==(const savedWindowPlacement&) const = default;
};

inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 5.0;

struct appSettings {
    bool RememberLogin = false;       // derived: hasTenantSessions(TenantSessions)
    std::string SavedSession;         // older files only; migrated on load, never written
    bool TenantInitialized = false;
    std::string TenantSlug;
    // Community key -> session value, in memory in the clear. Read from the
    // clear "tenant_sessions" of older files (migrated on load) and from
    // "sealed_sessions"; written only sealed.
    TenantSessionMap TenantSessions;
    RecentTenantList RecentTenants;   // most recent first, at most 12
    // "start_at_sign_in": absent means on (the client registers itself at
    // every start); written only once the user has chosen.
    std::optional<bool> StartAtSignIn;
    // "window": {"x", "y", "width", "height", "maximized"}; written once the
    // window was put away. A value of another shape is ignored on load, so
    // it can never cost the user the rest of the file.
    std::optional<savedWindowPlacement> Window;
    // "zoom": the page zoom factor (1 is actual size); written once the user
    // zoomed, removed again by "Actual size". A value outside
    // kMinZoom..kMaxZoom, or not a number, is ignored on load.
    std::optional<double> Zoom;
    // "proxy": the HTTP proxy for every connection ("http://host:port"), or
    // "direct"; absent means the system's proxy settings. Set by hand (or
    // by an administrator's tooling); the command line's --proxy wins.
    std::optional<std::string> Proxy;

    bool operator==(const appSettings&) const = default;
};

// Creates <AppData>/morvia when missing and returns the settings file's path.
// Errors: "could not resolve AppData config directory: %w",
// "could not create %s: %w".
Result<std::filesystem::path> resolveSettingsPath();

// Community key -> the session's protection blob in hexadecimal, as the
// file holds it under "sealed_sessions".
using SealedSessionMap = std::map<std::string, std::string>;

// What secrets saved in local mode (the development server) belong to.
inline constexpr std::string_view kLocalSecretSite = "local development server";

// The protection context of a community's session: a blob sealed for one
// key opens for no other (and never as a credential file). What it seals is
// the compact JSON {"site": ..., "session": ...}: the session and the site it
// belongs to (appController::secretSiteOf), so a session saved for one
// site is never sent to another.
std::string sessionProtectionContext(std::string_view key);
// The context of earlier versions, which sealed the bare session: such a
// blob is tied to the site in use when it is first opened, and sealed again.
std::string legacySessionProtectionContext(std::string_view key);

// The exact bytes of the settings file for `settings` with the sessions as
// `sealed`: settings.TenantSessions and SavedSession are never written.
std::string encodeSettings(const appSettings& settings, const SealedSessionMap& sealed = {});
// Decodes the JSON of a settings file (no normalisation). Unknown keys are
// ignored, null counts as absent; a value of the wrong type is an error.
// The sealed sessions go to `sealed` when given (they are not opened here).
Result<appSettings> decodeSettings(std::string_view json, SealedSessionMap* sealed = nullptr);

} // namespace morvia
