// OpenSSL's EVP interfaces: the digest and the signature check.
#include "platform/system/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace morvia::platform {

namespace {

class OpenSslSha256 final : public Sha256 {
public:
    explicit OpenSslSha256(EVP_MD_CTX* ctx) : ctx_(ctx) {}
    ~OpenSslSha256() override { EVP_MD_CTX_free(ctx_); }
    void update(std::string_view bytes) override { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
    std::string finish() override {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, out, &length);
        return std::string(reinterpret_cast<const char*>(out), length);
    }

private:
    EVP_MD_CTX* ctx_;
};

} // namespace

Result<std::unique_ptr<Sha256>> startSha256() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return fail("SHA-256 is not available");
    }
    return std::unique_ptr<Sha256>(new OpenSslSha256(ctx));
}

Result<bool> verifyEcdsaP256Sha256(std::string_view publicKeyPem, std::string_view data, std::string_view signature) {
    BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) return fail("the update key is not a PEM public key");
    struct Free {
        EVP_PKEY* key;
        EVP_MD_CTX* ctx = nullptr;
        ~Free() {
            EVP_MD_CTX_free(ctx);
            EVP_PKEY_free(key);
        }
    } owned{key};
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || !EVP_PKEY_is_a(key, "EC")) {
        return fail("the update key is not an elliptic-curve key");
    }
    char curve[64] = {};
    size_t curveLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curveLength) != 1 ||
        std::string_view(curve, curveLength) != "prime256v1") {
        return fail("the update key is not a P-256 key");
    }
    if (!derSignatureToRaw(signature, 32)) return fail("the signature is not a DER ECDSA P-256 signature");
    owned.ctx = EVP_MD_CTX_new();
    if (!owned.ctx || EVP_DigestVerifyInit(owned.ctx, nullptr, EVP_sha256(), nullptr, key) != 1) {
        return fail("the signature check could not be started");
    }
    const int verified = EVP_DigestVerify(owned.ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                          data.size());
    return verified == 1;
}

} // namespace morvia::platform
