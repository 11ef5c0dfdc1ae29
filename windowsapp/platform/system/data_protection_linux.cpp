#include "platform/system/data_protection.h"

#include <memory>
#include <mutex>

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include "base/text.h"
#include "platform/system/random.h"

namespace morvia::platform {

namespace {

constexpr std::string_view kMagic = "MVP1";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

const SecretSchema* keySchema() {
    static const SecretSchema schema = {
        "chat.morvia.Community.CredentialKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

std::string gerrorText(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

Result<std::string> fromHex(std::string_view hex) {
    if (hex.size() != kKeySize * 2) return fail("the stored credential key is damaged");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
        out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    }
    return out;
}

// The user's key from the Secret Service, created there on first use. The
// lookup-then-store runs under a lock so two threads cannot create two keys.
Result<std::string> userKey() {
    static std::mutex mu;
    std::lock_guard lock(mu);
    GError* error = nullptr;
    gchar* stored = secret_password_lookup_sync(keySchema(), nullptr, &error, "purpose", "credential-protection",
                                                nullptr);
    if (error) return fail("could not read the credential key from the Secret Service: " + gerrorText(error));
    if (stored) {
        std::string hex(stored);
        secret_password_free(stored);
        return fromHex(hex);
    }
    auto key = secureRandomBytes(kKeySize);
    if (!key) return fail(key.error());
    const std::string hex = hexEncode(*key);
    if (!secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Morvia Community credential key",
                                    hex.c_str(), nullptr, &error, "purpose", "credential-protection", nullptr)) {
        return fail("could not store the credential key in the Secret Service: " + gerrorText(error));
    }
    return *key;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Appends `context` to the associated data after the magic (which has a
// fixed length, so the two never run into each other). Nothing for an empty
// context: blobs made before contexts existed keep opening.
template <typename Update>
bool addContext(EVP_CIPHER_CTX* ctx, std::string_view context, Update update) {
    if (context.empty()) return true;
    int n = 0;
    return update(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(context.data()),
                  static_cast<int>(context.size())) == 1;
}

} // namespace

Result<std::string> protectBytes(std::string_view plain, std::string_view context) {
    if (plain.empty()) return std::string();
    auto key = userKey();
    if (!key) return fail(key.error());
    auto nonce = secureRandomBytes(kNonceSize);
    if (!nonce) return fail(nonce.error());

    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(kMagic);
    out += *nonce;
    std::string cipher(plain.size(), '\0');
    int n = 0;
    unsigned char tag[kTagSize];
    unsigned char finalOut[16]; // GCM writes nothing here
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                           reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMagic.data()),
                          static_cast<int>(kMagic.size())) != 1 ||
        !addContext(ctx.get(), context, EVP_EncryptUpdate) ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), finalOut, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
        return fail("could not encrypt the credentials");
    }
    out += cipher;
    out.append(reinterpret_cast<const char*>(tag), kTagSize);
    return out;
}

Result<std::string> unprotectBytes(std::string_view blob, std::string_view context) {
    if (blob.empty()) return std::string();
    if (blob.size() < kMagic.size() + kNonceSize + kTagSize || !blob.starts_with(kMagic)) {
        return fail("the protected data is not in a format this client knows");
    }
    auto key = userKey();
    if (!key) return fail(key.error());
    const std::string_view nonce = blob.substr(kMagic.size(), kNonceSize);
    const std::string_view cipher = blob.substr(kMagic.size() + kNonceSize, blob.size() - kMagic.size() - kNonceSize - kTagSize);
    std::string tag(blob.substr(blob.size() - kTagSize));

    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(cipher.size(), '\0');
    int n = 0;
    unsigned char finalOut[16]; // GCM writes nothing here
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMagic.data()),
                          static_cast<int>(kMagic.size())) != 1 ||
        !addContext(ctx.get(), context, EVP_DecryptUpdate) ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                          reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), finalOut, &n) != 1) {
        return fail("the protected data could not be opened: it is damaged or belongs to another user");
    }
    return plain;
}

} // namespace morvia::platform
