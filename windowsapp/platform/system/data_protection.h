// Protecting small secrets (stored sign-in credentials) for the current
// user: only the same user account can unprotect them.
//
// Windows: CryptProtectData / CryptUnprotectData, description "Morvia
// Community desktop credentials", no entropy, no prompt, flags 0; the blob
// is the API's output unchanged.
//
// Linux: AES-256-GCM with a per-user 256-bit key that lives in the Secret
// Service (libsecret; created on first use). Blob: "MVP1", a 12-byte nonce,
// the ciphertext and the 16-byte tag. Without a reachable Secret Service
// protection fails; nothing is ever stored in the clear.
//
// Both: empty input gives empty output without touching the OS facility.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform {

inline constexpr std::string_view kCredentialDescription = "Morvia Community desktop credentials";

Result<std::string> protectBytes(std::string_view plain);
Result<std::string> unprotectBytes(std::string_view blob);

} // namespace morvia::platform
