#include "state/settings.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "communities/tenant.h"
#include "core/escape.h"
#include "core/log.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/data_protection.h"
#include "state/controller.h"

namespace morvia {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

const char* typeName(const json& v) {
    switch (v.type()) {
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
    }
}

// For example, a remember_login of 1 gives "json: cannot unmarshal number into field
// remember_login of type bool".
Error typeError(const json& v, std::string_view key, std::string_view want) {
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(v), key, want));
}

// An absent or null member leaves `out` as the caller set it, so the record's defaults survive.
Status readBool(const json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_boolean()) return fail(typeError(*it, key, "bool"));
    out = it->get<bool>();
    return {};
}

// Takes the value itself, not an object and a key, so it also serves list elements and map values.
// Null leaves `out` alone: a null in recent_tenants becomes an empty entry.
Status readString(const json& v, std::string_view key, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(typeError(v, key, "string"));
    out = v.get<std::string>();
    return {};
}

} // namespace

Result<std::filesystem::path> resolveSettingsPath() {
    auto base = platform::roamingAppDataDir();
    if (!base) return failWrap("could not resolve AppData config directory", base.error());
    const auto dir = *base / platform::pathFromUtf8(kSettingsDirName);
    if (auto st = platform::createDirectories(dir); !st) {
        return failWrap(fmt::format("could not create {}", platform::pathToUtf8(dir)), st.error());
    }
    return dir / platform::pathFromUtf8(kSettingsFileName);
}

std::string sessionProtectionContext(std::string_view key) { return "tenant-session-of-site:" + std::string(key); }
std::string legacySessionProtectionContext(std::string_view key) { return "tenant-session:" + std::string(key); }

std::string encodeSettings(const appSettings& s, const SealedSessionMap& sealed) {
    ordered_json doc = ordered_json::object();
    doc["remember_login"] = s.RememberLogin;
    if (s.TenantInitialized) doc["tenant_initialized"] = true;
    if (!s.TenantSlug.empty()) doc["tenant_slug"] = s.TenantSlug;
    if (!sealed.empty()) {
        ordered_json sessions = ordered_json::object();
        for (const auto& [key, hex] : sealed) sessions[key] = hex; // std::map: byte order
        doc["sealed_sessions"] = std::move(sessions);
    }
    if (!s.RecentTenants.empty()) doc["recent_tenants"] = s.RecentTenants;
    if (s.StartAtSignIn) doc["start_at_sign_in"] = *s.StartAtSignIn;
    if (s.Window) {
        ordered_json w = ordered_json::object();
        w["x"] = s.Window->x;
        w["y"] = s.Window->y;
        w["width"] = s.Window->width;
        w["height"] = s.Window->height;
        w["maximized"] = s.Window->maximized;
        doc["window"] = std::move(w);
    }
    if (s.Zoom) doc["zoom"] = *s.Zoom;
    if (s.Proxy) doc["proxy"] = *s.Proxy;
    // Invalid UTF-8 is written as U+FFFD rather than failing the save.
    return escapeJsonForHtml(doc.dump(2, ' ', false, json::error_handler_t::replace));
}

Result<appSettings> decodeSettings(std::string_view text, SealedSessionMap* sealed) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    if (!doc.is_object()) return fail(fmt::format("json: cannot unmarshal {} into settings object", typeName(doc)));

    appSettings s;
    if (auto st = readBool(doc, "remember_login", s.RememberLogin); !st) return fail(st.error());
    if (auto st = readBool(doc, "tenant_initialized", s.TenantInitialized); !st) return fail(st.error());
    if (auto it = doc.find("saved_session"); it != doc.end()) {
        if (auto st = readString(*it, "saved_session", s.SavedSession); !st) return fail(st.error());
    }
    if (auto it = doc.find("tenant_slug"); it != doc.end()) {
        if (auto st = readString(*it, "tenant_slug", s.TenantSlug); !st) return fail(st.error());
    }
    if (auto it = doc.find("tenant_sessions"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return fail(typeError(*it, "tenant_sessions", "map"));
        for (const auto& [key, value] : it->items()) {
            std::string v;
            if (auto st = readString(value, "tenant_sessions", v); !st) return fail(st.error());
            s.TenantSessions[key] = std::move(v);
        }
    }
    if (auto it = doc.find("sealed_sessions"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return fail(typeError(*it, "sealed_sessions", "map"));
        for (const auto& [key, value] : it->items()) {
            std::string v;
            if (auto st = readString(value, "sealed_sessions", v); !st) return fail(st.error());
            if (sealed && !v.empty()) (*sealed)[key] = std::move(v);
        }
    }
    if (auto it = doc.find("recent_tenants"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return fail(typeError(*it, "recent_tenants", "list"));
        for (const auto& value : *it) {
            std::string v;
            if (auto st = readString(value, "recent_tenants", v); !st) return fail(st.error());
            s.RecentTenants.push_back(std::move(v));
        }
    }
    if (auto it = doc.find("start_at_sign_in"); it != doc.end() && !it->is_null()) {
        bool on = true;
        if (auto st = readBool(doc, "start_at_sign_in", on); !st) return fail(st.error());
        s.StartAtSignIn = on;
    }
    if (auto it = doc.find("window"); it != doc.end() && it->is_object()) {
        savedWindowPlacement w;
        bool ok = true;
        for (auto [key, field] : {std::pair{"x", &w.x}, {"y", &w.y}, {"width", &w.width}, {"height", &w.height}}) {
            auto v = it->find(key);
            ok = ok && v != it->end() && v->is_number_integer() && v->get<int64_t>() >= INT32_MIN &&
                 v->get<int64_t>() <= INT32_MAX;
            if (ok) *field = static_cast<int32_t>(v->get<int64_t>());
        }
        if (auto m = it->find("maximized"); m != it->end() && m->is_boolean()) w.maximized = m->get<bool>();
        if (ok) s.Window = w;
    }
    if (auto it = doc.find("zoom"); it != doc.end() && it->is_number()) {
        const double zoom = it->get<double>();
        if (zoom >= kMinZoom && zoom <= kMaxZoom) s.Zoom = zoom;
    }
    // Kept as written, checked where it is used (a bad value is logged and
    // the system's settings apply), so an edit is never lost on save.
    if (auto it = doc.find("proxy"); it != doc.end() && it->is_string()) s.Proxy = it->get<std::string>();
    return s;
}

namespace {

// Fills TenantInitialized and TenantSlug from the stored credentials, if any.
void restoreTenantFromCredentials(const appController::TenantFinder& find, appSettings& s,
                                  const SiteAddress& site) {
    if (!find) return;
    if (auto slug = find()) {
        s.TenantInitialized = true;
        s.TenantSlug = *slug;
        logf("desktop tenant restored from saved login credentials: {}", tenantSessionKey(*slug, site));
    }
}

// A sealed session opened: the session and the site it belongs to; an
// earlier version's blob (the bare session) has no site yet.
struct OpenedSession {
    std::string value;
    std::optional<std::string> site;
};

Result<OpenedSession> openSession(std::string_view hex, std::string_view key) {
    auto blob = hexDecode(hex);
    if (!blob) return fail("the sealed value is not hexadecimal");
    auto plain = platform::unprotectBytes(*blob, sessionProtectionContext(key));
    if (!plain) {
        // Only an earlier version's blob opens under the old context.
        if (auto legacy = platform::unprotectBytes(*blob, legacySessionProtectionContext(key))) {
            return OpenedSession{std::string(trimSpace(*legacy)), std::nullopt};
        }
        return fail(plain.error());
    }
    try {
        const auto doc = json::parse(*plain);
        auto site = doc.find("site");
        auto session = doc.find("session");
        if (!doc.is_object() || site == doc.end() || session == doc.end() || !site->is_string() ||
            !session->is_string()) {
            return fail("the sealed session is not in a form this client knows");
        }
        return OpenedSession{std::string(trimSpace(session->get<std::string>())), site->get<std::string>()};
    } catch (const json::exception&) {
        return fail("the sealed session is not in a form this client knows"); // never quotes the plaintext
    }
}

// Opens each sealed session of the file into `s.TenantSessions` (over a
// clear one of the same key) and returns what the file holds, for the next
// save to write back. A blob that does not open, or that belongs to another
// site, leaves its community without a session for this run (logged, never
// fatal) and is written back as it is. An earlier version's blob is taken
// for the site in use now and left without a value, so the next save seals
// it again with its site; `retie` tells the caller to save.
std::map<std::string, appController::SealedSession> openSealedSessions(const appController& c,
                                                                       const SealedSessionMap& sealed,
                                                                       appSettings& s, bool& retie) {
    std::map<std::string, appController::SealedSession> seals;
    for (const auto& [fileKey, hex] : sealed) {
        // Keys are written normalised; one edited by hand is taken as it
        // stands, since the blob opens only under the key it was sealed for.
        auto opened = openSession(hex, fileKey);
        if (!opened) {
            logf("desktop session for {} not restored: {}", fileKey, opened.error());
            seals[fileKey] = {hex, std::nullopt};
            continue;
        }
        const std::string site = c.secretSiteOf(fileKey);
        if (opened->site && *opened->site != site) {
            logf("desktop session for {} not restored: it was saved for {}, not {}", fileKey, *opened->site,
                 site.empty() ? std::string_view("an invalid site address") : std::string_view(site));
            c.noteSecretOfOtherSite(*opened->site, site);
            seals[fileKey] = {hex, std::nullopt};
            continue;
        }
        if (!opened->site) {
            if (site.empty()) {
                seals[fileKey] = {hex, std::nullopt};
                continue;
            }
            if (!opened->value.empty()) {
                logf("desktop session for {} tied to {}", fileKey, site);
                retie = true;
            }
            seals[fileKey] = {hex, std::nullopt};
        } else {
            seals[fileKey] = {hex, opened->value};
        }
        if (!opened->value.empty()) s.TenantSessions[fileKey] = opened->value;
    }
    return seals;
}

} // namespace

Status appController::loadSettings(const TenantFinder& tenantFromCredentials) {
    auto path = resolveSettingsPath();
    if (!path) return fail(path.error());
    settingsPath = *path;
    if (auto st = platform::removeStaleTemporaryFiles(settingsPath); !st) logf("settings cleanup failed: {}", st.error());
    const std::string shown = platform::pathToUtf8(settingsPath);

    auto content = platform::readPrivateFile(settingsPath);
    if (!content) {
        if (content.error().is(Error::Kind::notFound)) {
            appSettings s;
            restoreTenantFromCredentials(tenantFromCredentials, s, site);
            std::unique_lock lock(settingsMu);
            settings = std::move(s);
            return {};
        }
        return failWrap(fmt::format("could not read {}", shown), content.error());
    }

    appSettings s;
    SealedSessionMap sealed;
    const bool blank = trimSpace(*content).empty();
    if (!blank) {
        auto decoded = decodeSettings(*content, &sealed);
        if (!decoded) return failWrap(fmt::format("could not parse {}", shown), decoded.error());
        s = std::move(*decoded);
        // Files from before tenant_initialized existed had chosen their community.
        if (!s.TenantInitialized) s.TenantInitialized = true;
    }
    s.TenantSlug = normalizeTenantSlugInput(s.TenantSlug, site);
    s.TenantSessions = normalizeTenantSessions(s.TenantSessions, site);
    s.RecentTenants = normalizeRecentTenants(s.RecentTenants, site);
    if (!s.TenantInitialized) restoreTenantFromCredentials(tenantFromCredentials, s, site);

    const std::string_view legacy = trimSpace(s.SavedSession);
    if (!legacy.empty()) s.TenantSessions[tenantSessionKey(s.TenantSlug, site)] = std::string(legacy);
    // A file of an earlier version holds sessions in the clear: rewritten
    // sealed below, before anything else runs.
    const bool clearOnDisk = !s.TenantSessions.empty();
    bool retie = false;
    auto seals = openSealedSessions(*this, sealed, s, retie);
    if (s.TenantInitialized) s.RecentTenants = prependRecentTenant(s.RecentTenants, s.TenantSlug, site);
    s.SavedSession.clear();
    s.RememberLogin = hasTenantSessions(s.TenantSessions);

    std::unique_lock lock(settingsMu);
    settings = std::move(s);
    sessionSeals = std::move(seals);
    if (clearOnDisk) {
        if (auto st = saveSettingsLocked(); !st) logf("desktop sessions not moved out of the clear: {}", st.error());
        else logf("desktop settings rewritten without sessions in the clear");
    } else if (retie) {
        if (auto st = saveSettingsLocked(); !st) logf("desktop sessions not tied to their site: {}", st.error());
    }
    return {};
}

namespace {

// The sealed sessions the file is to hold for `sessions`, updating `seals`:
// an unchanged session keeps its blob (no protection call), a new or changed
// one is sealed now with the site it belongs to, and a blob that did not open
// (or is another site's) is kept while its community has no session in
// memory. A session that cannot be sealed (no Secret Service on Linux, no
// valid site address) is left out of the file and logged: it lasts for this
// run only, and is never written in the clear.
SealedSessionMap sealSessions(const appController& c, const TenantSessionMap& sessions,
                              std::map<std::string, appController::SealedSession>& seals) {
    SealedSessionMap out;
    std::map<std::string, appController::SealedSession> next;
    for (const auto& [key, seal] : seals) {
        if (!seal.value && !sessions.contains(key)) {
            out[key] = seal.hex;
            next[key] = seal;
        }
    }
    for (const auto& [key, value] : sessions) {
        if (trimSpace(value).empty()) continue;
        if (auto it = seals.find(key); it != seals.end() && it->second.value == value) {
            out[key] = it->second.hex;
            next[key] = it->second;
            continue;
        }
        const std::string site = c.secretSiteOf(key);
        if (site.empty()) {
            logf("desktop session for {} kept for this run only: the site address is not valid", key);
            continue;
        }
        const ordered_json record{{"site", site}, {"session", value}};
        auto blob = platform::protectBytes(record.dump(-1, ' ', false, json::error_handler_t::replace),
                                           sessionProtectionContext(key));
        if (!blob) {
            logf("desktop session for {} kept for this run only: {}", key, blob.error());
            continue;
        }
        out[key] = hexEncode(*blob);
        next[key] = {out[key], value};
    }
    seals = std::move(next);
    return out;
}

} // namespace

Status appController::saveSettingsLocked() {
    if (settingsPath.empty()) return fail("settings path is not set");
    if (settingsRetired) return fail("the settings were removed by the uninstall");
    // Encoding cannot fail: invalid text is replaced, not rejected.
    const std::string bytes = encodeSettings(settings, sealSessions(*this, settings.TenantSessions, sessionSeals));
    // Replaced atomically so a crash mid-write cannot lose the user's
    // community and sessions.
    if (auto st = platform::writeFileAtomic(settingsPath, bytes); !st) {
        return failWrap(fmt::format("could not write {}", platform::pathToUtf8(settingsPath)), st.error());
    }
    return {};
}

void appController::clearSettings(bool retire) {
    std::filesystem::path path;
    {
        // The record is reset and `retire` noted in one locked step, before the file is removed. A
        // save still waiting for the lock then fails and cannot bring the file back. Without
        // `retire` a later save creates it anew, as settingsPath is kept.
        std::unique_lock lock(settingsMu);
        settings = appSettings{};
        sessionSeals.clear();
        if (retire) settingsRetired = true;
        path = settingsPath;
    }
    if (path.empty()) return;
    if (auto st = platform::removeFile(path); !st && !st.error().is(Error::Kind::notFound)) {
        logf("settings removal failed: {}", st.error());
        return;
    }
    logf("desktop settings cleared");
}

bool appController::startAtSignIn() const {
    if (policies.startAtSignIn) return *policies.startAtSignIn;
    std::shared_lock lock(settingsMu);
    return settings.StartAtSignIn.value_or(true);
}

double appController::zoomLevel() const {
    std::shared_lock lock(settingsMu);
    return settings.Zoom.value_or(1.0);
}

Status appController::setZoomLevel(double zoom) {
    std::unique_lock lock(settingsMu);
    // Actual size is held as no value, which takes the member out of the file. Setting 1.0 when no
    // zoom is stored therefore compares equal below and skips the write, as does repeating 1.5.
    const std::optional<double> next = zoom == 1.0 ? std::nullopt : std::optional<double>(zoom);
    if (settings.Zoom == next) return {};
    settings.Zoom = next;
    return saveSettingsLocked();
}

Status appController::setStartAtSignIn(bool on) {
    if (policies.startAtSignIn) return fail("start at sign-in is set by your organisation's policy");
    std::unique_lock lock(settingsMu);
    settings.StartAtSignIn = on;
    return saveSettingsLocked();
}

} // namespace morvia
