#include "credentials/proxy_sign_in.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/log.h"
#include "platform/files/files.h"
#include "platform/system/data_protection.h"

namespace morvia {

namespace {

// A blob sealed for this file opens for no other use (and no other blob
// opens here).
constexpr std::string_view kProtectionContext = "proxy-sign-in";

using Kept = std::map<std::string, platform::ProxyCredentials>;

Result<Kept> load(const std::filesystem::path& file) {
    Kept kept;
    auto bytes = platform::readPrivateFile(file);
    if (!bytes) {
        if (bytes.error().is(Error::Kind::notFound)) return kept;
        return fail(bytes.error());
    }
    auto plain = platform::unprotectBytes(*bytes, kProtectionContext);
    if (!plain) return fail(plain.error());
    try {
        const auto doc = nlohmann::json::parse(*plain);
        if (!doc.is_object()) return fail("not an object");
        for (const auto& [proxy, entry] : doc.items()) {
            if (!entry.is_object()) continue;
            auto user = entry.find("user");
            auto password = entry.find("password");
            if (user == entry.end() || password == entry.end() || !user->is_string() || !password->is_string()) continue;
            kept[proxy] = platform::ProxyCredentials{user->get<std::string>(), password->get<std::string>()};
        }
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what()); // never quotes the plaintext
    }
    return kept;
}

Status save(const std::filesystem::path& file, const Kept& kept) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [proxy, c] : kept) doc[proxy] = {{"user", c.user}, {"password", c.password}};
    auto blob = platform::protectBytes(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                       kProtectionContext);
    if (!blob) return fail(blob.error());
    return platform::writeFileAtomic(file, *blob);
}

} // namespace

platform::ProxyCredentialSource proxySignInSource(std::filesystem::path file, AskForSignIn ask) {
    return [file = std::move(file), ask = std::move(ask)](
               const platform::ProxyChallenge& challenge) -> std::optional<platform::ProxyCredentials> {
        const std::string proxy = challenge.proxy.hostPort();
        Kept kept;
        if (!file.empty()) {
            if (auto loaded = load(file)) {
                kept = std::move(*loaded);
            } else {
                logf("proxy sign-in file unreadable, asking again: {}", loaded.error());
            }
        }
        const auto saved = kept.find(proxy);
        if (!challenge.refused && saved != kept.end()) {
            logf("proxy {} asks for sign-in: using the saved one", proxy);
            return saved->second;
        }
        logf("proxy {} asks for sign-in{}", proxy, challenge.refused ? " (the last one was refused)" : "");
        // The realm is the proxy's words: shown short and on one line.
        std::string realm(cutAtCharacter(challenge.realm, 80));
        for (char& c : realm) {
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        }
        platform::SignInDialogText text;
        text.title = "Morvia Community - proxy sign-in";
        text.message = fmt::format("The proxy server {} needs a user name and password{}.{}", proxy,
                                   realm.empty() ? "" : " for \"" + realm + "\"",
                                   challenge.refused ? " The last ones were not accepted." : "");
        if (saved != kept.end()) text.user = saved->second.user;
        auto answer = ask ? ask(text) : std::nullopt;
        if (!answer) {
            logf("proxy {} sign-in declined", proxy);
            return std::nullopt;
        }
        platform::ProxyCredentials given{answer->user, answer->password};
        if (!file.empty()) {
            kept[proxy] = given;
            if (auto st = save(file, kept); !st) logf("proxy sign-in not saved: {}", st.error());
        }
        return given;
    };
}

} // namespace morvia
