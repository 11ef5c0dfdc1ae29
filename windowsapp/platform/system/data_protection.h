// Protecting small secrets (stored sign-in credentials, saved sessions) for
// the current user: only the same user account can unprotect them.
//
// `context` ties a blob to what it protects (one community's session): a
// blob made with one context does not open with another, so a blob copied
// to another community's place in a file is refused rather than used there.
// An empty context is what credential files have always been protected with.
//
// Windows: CryptProtectData / CryptUnprotectData, description "Morvia
// Community desktop credentials", the context's bytes as the optional
// entropy (none when empty), flag CRYPTPROTECT_UI_FORBIDDEN (a call that
// would need to ask the user fails instead: the client may run hidden at
// sign-in); the blob is the API's output unchanged.
//
// Linux: AES-256-GCM with a per-user 256-bit key that lives in the Secret
// Service (libsecret; created on first use). Blob: "MVP1", a 12-byte nonce,
// the ciphertext and the 16-byte tag; the associated data is "MVP1"
// followed by the context. Without a reachable Secret Service protection
// fails; nothing is ever stored in the clear.
//
// Both: empty input gives empty output without touching the OS facility.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform {

inline constexpr std::string_view kCredentialDescription = "Morvia Community desktop credentials";

Result<std::string> protectBytes(std::string_view plain, std::string_view context = {});
Result<std::string> unprotectBytes(std::string_view blob, std::string_view context = {});

} // namespace morvia::platform
