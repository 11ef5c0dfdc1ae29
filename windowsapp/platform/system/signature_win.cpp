// BCrypt's SHA-256 and ECDSA P-256. BCrypt takes the public key as the raw
// point and the signature as r || s: both are taken out of their DER forms
// (signature.cpp) first.
#include "platform/system/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

namespace morvia::platform {

namespace {

constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L); // STATUS_INVALID_SIGNATURE

class BCryptSha256 final : public Sha256 {
public:
    BCryptSha256(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE hash) : algorithm_(algorithm), hash_(hash) {}
    ~BCryptSha256() override {
        if (hash_) BCryptDestroyHash(hash_);
        BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    void update(std::string_view bytes) override {
        BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0);
    }
    std::string finish() override {
        std::string out(32, '\0');
        BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(out.data()), 32, 0);
        return out;
    }

private:
    BCRYPT_ALG_HANDLE algorithm_;
    BCRYPT_HASH_HANDLE hash_;
};

} // namespace

Result<std::unique_ptr<Sha256>> startSha256() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != kSuccess) {
        return fail("SHA-256 is not available");
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != kSuccess) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
        return fail("SHA-256 is not available");
    }
    return std::unique_ptr<Sha256>(new BCryptSha256(algorithm, hash));
}

Result<bool> verifyEcdsaP256Sha256(std::string_view publicKeyPem, std::string_view data, std::string_view signature) {
    auto spki = pemBody(publicKeyPem, "PUBLIC KEY");
    if (!spki) return fail("the update key is not a PEM public key");
    auto point = p256PointOfPublicKey(*spki);
    if (!point) return fail("the update key is not a P-256 key");
    auto raw = derSignatureToRaw(signature, 32);
    if (!raw) return fail("the signature is not a DER ECDSA P-256 signature");

    auto digest = startSha256();
    if (!digest) return fail(digest.error());
    (*digest)->update(data);
    std::string hash = (*digest)->finish();

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != kSuccess) {
        return fail("ECDSA P-256 is not available");
    }
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header->cbKey = 32;
    std::copy(point->begin(), point->end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));
    BCRYPT_KEY_HANDLE key = nullptr;
    const NTSTATUS imported = BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                                  static_cast<ULONG>(blob.size()), 0);
    if (imported != kSuccess) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
        return fail("the update key could not be imported");
    }
    const NTSTATUS verified =
        BCryptVerifySignature(key, nullptr, reinterpret_cast<PUCHAR>(hash.data()), static_cast<ULONG>(hash.size()),
                              reinterpret_cast<PUCHAR>(raw->data()), static_cast<ULONG>(raw->size()), 0);
    BCryptDestroyKey(key);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (verified == kSuccess) return true;
    if (verified == kInvalidSignature) return false;
    return fail("the signature check failed (NTSTATUS " + std::to_string(static_cast<unsigned long>(verified)) + ")");
}

} // namespace morvia::platform
