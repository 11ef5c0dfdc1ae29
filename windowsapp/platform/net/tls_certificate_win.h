// Server certificate checks for the Schannel upstream stream (Windows
// sources only). Schannel is told to validate nothing itself
// (SCH_CRED_MANUAL_CRED_VALIDATION): Wine's Schannel would not, and doing
// it here keeps one behaviour on both.
#pragma once

#include <optional>
#include <string>

#include <windows.h>
#include <wincrypt.h>

namespace morvia::platform {

// Why `certificate`, as the server presented it for `host`, is not to be
// trusted, e.g. "certificate signed by unknown authority"; nothing when it
// is. The chain is built from the user's and the machine's stores plus the
// intermediates the server sent (the certificate's own store), for server
// authentication, and must both carry no trust error and pass the SSL
// policy for `host`.
//
// Blocking: chain building reads the certificate stores and, on Windows,
// may fetch a root the machine has not cached yet. Callers run it off their
// I/O thread. Thread-safe.
std::optional<std::string> certificateProblem(PCCERT_CONTEXT certificate, const std::wstring& host);

// Whether `now` is, byte for byte in its encoding, the certificate `first`
// is: after a renegotiation the server must present the very certificate
// that was verified. Issuer and serial number (CertCompareCertificate) are
// not enough: a certificate from any other authority, or a forged one, can
// repeat them. A missing certificate on either side is never the same.
// Pure; thread-safe.
bool sameCertificate(PCCERT_CONTEXT first, PCCERT_CONTEXT now);

} // namespace morvia::platform
