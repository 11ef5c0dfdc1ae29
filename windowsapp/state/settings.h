// The per-user settings record and its JSON file "chat.settings" in the
// "morvia" folder of the roaming application data directory.
//
// Format (kept byte for byte, other versions of the client read it): one
// object, two-space indent, members in the order of the record, optional
// members omitted, tenant_sessions keys sorted, "<", ">" and "&" written as
// \u003c, \u003e and \u0026, no line feed after the closing brace.
#pragma once

#include <cstdint>
#include <filesystem>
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
    TenantSessionMap TenantSessions;  // community key -> session value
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

    bool operator==(const appSettings&) const = default;
};

// Creates <AppData>/morvia when missing and returns the settings file's path.
// Errors: "could not resolve AppData config directory: %w",
// "could not create %s: %w".
Result<std::filesystem::path> resolveSettingsPath();

// The exact bytes of the settings file for `settings`.
std::string encodeSettings(const appSettings& settings);
// Decodes the JSON of a settings file (no normalisation). Unknown keys are
// ignored, null counts as absent; a value of the wrong type is an error.
Result<appSettings> decodeSettings(std::string_view json);

} // namespace morvia
