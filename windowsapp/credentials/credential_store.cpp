#include "credentials/credential_store.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "communities/tenant.h"
#include "core/log.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/data_protection.h"
#include "state/controller.h"
#include "state/settings.h"

namespace morvia {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "credentials.";
constexpr std::string_view kSuffix = ".bin";

// The trimmed settings path of the shared state, else the default one.
std::string settingsPathOf(const appController& controller) {
    std::string path(trimSpace(platform::pathToUtf8(controller.settingsPath)));
    if (!path.empty()) return path;
    auto resolved = resolveSettingsPath();
    return resolved ? platform::pathToUtf8(*resolved) : std::string();
}

// Removes a credential file; a missing file (or no path) is no error.
Status removeCredentialFile(const std::string& path) {
    if (path.empty()) return {};
    if (auto st = platform::removeFile(platform::pathFromUtf8(path)); !st && !st.error().is(Error::Kind::notFound)) {
        return st;
    }
    return {};
}

} // namespace

std::string credentialStoreDirectoryForSettingsPath(std::string_view settingsPath) {
    const std::string_view trimmed = trimSpace(settingsPath);
    if (trimmed.empty()) return {};
    const std::string dir = platform::pathToUtf8(platform::pathFromUtf8(trimmed).parent_path());
    if (trimSpace(dir).empty() || dir == ".") return {};
    return dir;
}

std::string credentialStorePathForTenantKey(std::string_view settingsPath, std::string_view key) {
    const std::string dir = credentialStoreDirectoryForSettingsPath(settingsPath);
    if (dir.empty()) return {};
    std::string k(trimSpace(key));
    if (k.empty()) k = kDefaultTenantKey;
    return platform::pathToUtf8(platform::pathFromUtf8(dir) /
                                platform::pathFromUtf8(std::string(kPrefix) + k + std::string(kSuffix)));
}

std::optional<std::string> credentialTenantKeyFromPath(std::string_view path) {
    std::string name(trimSpace(platform::pathToUtf8(platform::pathFromUtf8(path).filename())));
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    std::string rest = name.substr(kPrefix.size());
    if (rest.ends_with(kSuffix)) rest.resize(rest.size() - kSuffix.size());
    std::string key(trimSpace(rest));
    if (key.empty()) return std::nullopt;
    return key;
}

namespace {

std::string credentialProtectionContext(std::string_view key) { return "tenant-login:" + std::string(key); }

} // namespace

Result<OpenedCredentialFile> openCredentialFile(std::string_view path) {
    const std::string_view trimmed = trimSpace(path);
    if (trimmed.empty()) return OpenedCredentialFile{};
    if (auto st = platform::removeStaleTemporaryFiles(platform::pathFromUtf8(trimmed)); !st) logf("credential file cleanup failed: {}", st.error());
    auto bytes = platform::readPrivateFile(platform::pathFromUtf8(trimmed));
    if (!bytes) {
        if (bytes.error().is(Error::Kind::notFound)) return OpenedCredentialFile{};
        return fail(bytes.error());
    }
    if (bytes->empty()) return OpenedCredentialFile{};
    const std::string key = credentialTenantKeyFromPath(trimmed).value_or(std::string());
    OpenedCredentialFile out;
    auto plain = platform::unprotectBytes(*bytes, credentialProtectionContext(key));
    if (!plain) {
        // An earlier version sealed the bare pair with no context at all.
        auto legacy = platform::unprotectBytes(*bytes);
        if (!legacy) return fail(plain.error());
        plain = std::move(legacy);
        out.legacy = true;
    }
    if (trimSpace(*plain).empty()) return out;
    try {
        const auto doc = nlohmann::json::parse(*plain);
        if (!doc.is_object()) return fail("the stored sign-in is not in a form this client knows");
        const auto text = [&doc](const char* name) -> Result<std::string> {
            auto it = doc.find(name);
            if (it == doc.end() || it->is_null()) return std::string();
            if (!it->is_string()) return fail(fmt::format("the stored sign-in's {} is not text", name));
            return it->get<std::string>();
        };
        auto identifier = text("identifier");
        auto password = text("password");
        auto site = text("site");
        for (auto* r : {&identifier, &password, &site}) {
            if (!*r) return fail(r->error());
        }
        out.credentials.Identifier = std::string(trimSpace(*identifier));
        out.credentials.Password = std::move(*password);
        if (!out.legacy) out.site = std::move(*site);
        return out;
    } catch (const nlohmann::json::exception& e) {
        // The parser's message never quotes the plaintext.
        return fail(e.what());
    }
}

namespace {

// Seals the pair with the site it belongs to, replacing the file atomically
// (mode 0600) like the settings file.
Status writeCredentialFile(const std::string& path, std::string_view key, std::string_view site,
                           std::string_view identifier, std::string_view password) {
    nlohmann::ordered_json record{{"identifier", identifier}, {"password", password}, {"site", site}};
    auto blob = platform::protectBytes(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                       credentialProtectionContext(key));
    if (!blob) return fail(blob.error());
    return platform::writeFileAtomic(platform::pathFromUtf8(path), *blob);
}

// The file's credentials for `site`; a sign-in of another site is also
// reported to `controller`.
Result<storedLoginCredentials> credentialsForSite(std::string_view path, std::string_view site,
                                                  const appController& controller) {
    auto opened = openCredentialFile(path);
    if (!opened) return fail(opened.error());
    if (opened->credentials.Identifier.empty() && opened->credentials.Password.empty()) return storedLoginCredentials{};
    const std::string key = credentialTenantKeyFromPath(trimSpace(path)).value_or(std::string());
    if (opened->legacy) {
        // Saved before sign-ins were tied to their site: tied, once, to the
        // site in use now. Without a valid site it stays as it is, unused.
        if (site.empty()) return storedLoginCredentials{};
        if (auto st = writeCredentialFile(std::string(trimSpace(path)), key, site, opened->credentials.Identifier,
                                          opened->credentials.Password);
            !st) {
            logf("desktop sign-in for {} not tied to its site: {}", key, st.error());
        } else {
            logf("desktop sign-in for {} tied to {}", key, site);
        }
        return std::move(opened->credentials);
    }
    if (opened->site != site) {
        logf("desktop sign-in for {} not used: it was saved for {}, not {}", key, opened->site,
             site.empty() ? std::string_view("an invalid site address") : site);
        controller.noteSecretOfOtherSite(opened->site, site);
        return storedLoginCredentials{};
    }
    return std::move(opened->credentials);
}

} // namespace

std::string credentialTenantKey(const appController& controller) {
    return tenantSessionKey(controller.currentTenantSlug(), controller.site);
}

std::string credentialStorePath(const appController& controller) {
    const std::string settings = settingsPathOf(controller);
    if (settings.empty()) return {};
    return credentialStorePathForTenantKey(settings, credentialTenantKey(controller));
}

Result<storedLoginCredentials> loadStoredLoginCredentials(const appController& controller) {
    const std::string path = credentialStorePath(controller);
    if (path.empty()) return storedLoginCredentials{};
    return credentialsForSite(path, controller.secretSiteOf(credentialTenantKey(controller)), controller);
}

Status saveStoredLoginCredentials(const appController& controller, std::string_view identifier,
                                  std::string_view password) {
    return saveStoredLoginCredentialsFor(controller, controller.currentTenantSlug(), identifier, password);
}

Status saveStoredLoginCredentialsFor(const appController& controller, std::string_view slug,
                                     std::string_view identifier, std::string_view password) {
    const std::string settings = settingsPathOf(controller);
    const std::string key = tenantSessionKey(slug, controller.site);
    const std::string path = settings.empty() ? std::string() : credentialStorePathForTenantKey(settings, key);
    const std::string_view id = trimSpace(identifier);
    if (id.empty() || password.empty()) return removeCredentialFile(path);
    if (path.empty()) return fail("desktop credential path is not available");
    const std::string site = controller.secretSiteOf(key);
    if (site.empty()) return fail("desktop sign-in not saved: the site address is not valid");
    // Every sign-in through the window comes here: the file is replaced only
    // when what it holds differs (an unreadable file, one of an earlier
    // version or of another site is replaced).
    if (auto stored = openCredentialFile(path); stored && !stored->legacy && stored->site == site &&
                                                stored->credentials.Identifier == id &&
                                                stored->credentials.Password == password) {
        return {};
    }
    return writeCredentialFile(path, key, site, id, password);
}

Status clearStoredLoginCredentials(const appController& controller) {
    return removeCredentialFile(credentialStorePath(controller));
}

std::optional<std::string> inferTenantFromStoredLoginCredentials(const appController& controller) {
    const std::string settings = settingsPathOf(controller);
    if (settings.empty()) return std::nullopt;
    const std::string dir = credentialStoreDirectoryForSettingsPath(settings);
    if (dir.empty()) return std::nullopt;

    std::vector<std::pair<std::string, fs::path>> matches; // name, path
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(platform::pathFromUtf8(dir), ec)) {
        const std::string name = platform::pathToUtf8(entry.path().filename());
        // The pattern "credentials.*.bin": prefix and suffix must not overlap.
        if (name.starts_with(kPrefix) && name.ends_with(kSuffix) && name.size() >= kPrefix.size() + kSuffix.size()) {
            matches.emplace_back(name, entry.path());
        }
    }
    std::sort(matches.begin(), matches.end());

    std::optional<std::string> best;
    fs::file_time_type bestTime{};
    for (const auto& [name, path] : matches) {
        const auto key = credentialTenantKeyFromPath(platform::pathToUtf8(path));
        if (!key) continue;
        std::error_code statError;
        const auto status = fs::status(path, statError);
        if (statError || fs::is_directory(status)) continue;
        const auto size = fs::file_size(path, statError);
        if (statError || size == 0) continue;
        const auto modified = fs::last_write_time(path, statError);
        if (statError) continue;
        // Read only: a file of an earlier version is tied to its site when
        // its community loads it, and one of another site does not count.
        auto opened = openCredentialFile(platform::pathToUtf8(path));
        if (!opened) {
            logf("desktop credential inspection failed for {}: {}", platform::pathToUtf8(path), opened.error());
            continue;
        }
        const storedLoginCredentials& creds = opened->credentials;
        if (creds.Identifier.empty() || creds.Password.empty()) continue;
        if (const std::string site = controller.secretSiteOf(*key); !opened->legacy && opened->site != site) {
            controller.noteSecretOfOtherSite(opened->site, site);
            continue;
        }
        const std::string slug =
            *key == kDefaultTenantKey ? std::string() : normalizeTenantSlugInput(*key, controller.site);
        if (!best || modified > bestTime) {
            best = slug;
            bestTime = modified;
        }
    }
    return best;
}

} // namespace morvia
