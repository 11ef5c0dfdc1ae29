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

} // namespace morvia::platform
