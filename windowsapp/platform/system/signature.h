// Checking what the client downloads: SHA-256 digests and ECDSA P-256
// signatures, with the platform's own cryptography (OpenSSL on Linux,
// BCrypt on Windows); no library of the client's.
//
// Threading: any thread; objects are used by one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform {

// SHA-256 over bytes given in pieces.
class Sha256 {
public:
    virtual ~Sha256() = default;
    virtual void update(std::string_view bytes) = 0;
    // The 32 bytes of the digest; the object is spent.
    virtual std::string finish() = 0;
};
Result<std::unique_ptr<Sha256>> startSha256();

// The digest of a whole file, read in pieces.
Result<std::string> sha256OfFile(const std::filesystem::path& file);

// Whether `signature` (ASN.1 DER, as `openssl dgst -sha256 -sign` writes
// it) is an ECDSA signature of SHA-256(`data`) by the P-256 key
// `publicKeyPem` (a PEM "PUBLIC KEY", SubjectPublicKeyInfo). false for a
// signature that does not verify; an error for a key that is not a P-256
// public key, or a signature that is not DER.
Result<bool> verifyEcdsaP256Sha256(std::string_view publicKeyPem, std::string_view data, std::string_view signature);

// The forms the Windows side needs, pure so both platforms test them:
// the DER inside a PEM block of `label` ("PUBLIC KEY"), and a DER ECDSA
// signature as r || s, each of `half` bytes (32 for P-256).
std::optional<std::string> pemBody(std::string_view pem, std::string_view label);
std::optional<std::string> derSignatureToRaw(std::string_view der, size_t half);
// The uncompressed point (X || Y, 64 bytes) of a P-256 SubjectPublicKeyInfo.
std::optional<std::string> p256PointOfPublicKey(std::string_view spki);

} // namespace morvia::platform
