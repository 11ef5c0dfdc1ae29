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

// The trimmed settings path of the controller, else the default one.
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

Result<storedLoginCredentials> loadStoredLoginCredentialsFromPath(std::string_view path) {
    const std::string_view trimmed = trimSpace(path);
    if (trimmed.empty()) return storedLoginCredentials{};
    if (auto st = platform::removeStaleTemporaryFiles(platform::pathFromUtf8(trimmed)); !st) logf("credential file cleanup failed: {}", st.error());
    auto bytes = platform::readPrivateFile(platform::pathFromUtf8(trimmed));
    if (!bytes) {
        if (bytes.error().is(Error::Kind::notFound)) return storedLoginCredentials{};
        return fail(bytes.error());
    }
    auto plain = platform::unprotectBytes(*bytes);
    if (!plain) return fail(plain.error());
    if (trimSpace(*plain).empty()) return storedLoginCredentials{};
    try {
        const auto doc = nlohmann::json::parse(*plain);
        storedLoginCredentials out;
        if (auto it = doc.find("identifier"); it != doc.end() && !it->is_null()) {
            out.Identifier = std::string(trimSpace(it->get<std::string>()));
        }
        if (auto it = doc.find("password"); it != doc.end() && !it->is_null()) out.Password = it->get<std::string>();
        return out;
    } catch (const nlohmann::json::exception& e) {
        // The parser's message never quotes the plaintext.
        return fail(e.what());
    }
}

std::string credentialTenantKey(const appController& controller) {
    return tenantSessionKey(controller.currentTenantSlug());
}

std::string credentialStorePath(const appController& controller) {
    const std::string settings = settingsPathOf(controller);
    if (settings.empty()) return {};
    return credentialStorePathForTenantKey(settings, credentialTenantKey(controller));
}

Result<storedLoginCredentials> loadStoredLoginCredentials(const appController& controller) {
    const std::string path = credentialStorePath(controller);
    if (path.empty()) return storedLoginCredentials{};
    return loadStoredLoginCredentialsFromPath(path);
}

Status saveStoredLoginCredentials(const appController& controller, std::string_view identifier,
                                  std::string_view password) {
    return saveStoredLoginCredentialsFor(controller, controller.currentTenantSlug(), identifier, password);
}

Status saveStoredLoginCredentialsFor(const appController& controller, std::string_view slug,
                                     std::string_view identifier, std::string_view password) {
    const std::string settings = settingsPathOf(controller);
    const std::string path =
        settings.empty() ? std::string() : credentialStorePathForTenantKey(settings, tenantSessionKey(slug));
    const std::string_view id = trimSpace(identifier);
    if (id.empty() || password.empty()) return removeCredentialFile(path);
    if (path.empty()) return fail("desktop credential path is not available");
    // Every sign-in through the window comes here: the file is replaced only
    // when what it holds differs (an unreadable file is replaced).
    if (auto stored = loadStoredLoginCredentialsFromPath(path);
        stored && stored->Identifier == id && stored->Password == password) {
        return {};
    }
    nlohmann::ordered_json record{{"identifier", id}, {"password", password}};
    auto blob = platform::protectBytes(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!blob) return fail(blob.error());
    // Replaced atomically (mode 0600) like the settings file.
    return platform::writeFileAtomic(platform::pathFromUtf8(path), *blob);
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
        auto creds = loadStoredLoginCredentialsFromPath(platform::pathToUtf8(path));
        if (!creds) {
            logf("desktop credential inspection failed for {}: {}", platform::pathToUtf8(path), creds.error());
            continue;
        }
        if (creds->Identifier.empty() || creds->Password.empty()) continue;
        const std::string slug = *key == kDefaultTenantKey ? std::string() : normalizeTenantSlugInput(*key);
        if (!best || modified > bestTime) {
            best = slug;
            bestTime = modified;
        }
    }
    return best;
}

} // namespace morvia
