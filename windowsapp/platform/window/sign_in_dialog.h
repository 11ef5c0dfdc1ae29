// The native question for a user name and password (a proxy's sign-in).
// Blocks the calling thread until the user answers; call it from a worker
// thread, never while holding a lock the UI thread may need.
#pragma once

#include <optional>
#include <string>

namespace morvia::platform {

struct SignInDialogText {
    std::string title;   // the window title
    std::string message; // what asks and why, in plain words
    std::string user;    // the user name to show filled in ("" for none)
};

struct SignInAnswer {
    std::string user;
    std::string password;
};

// Nothing when the user cancelled or closed the dialog, or no dialog can be
// shown (no display; the UI has closed).
std::optional<SignInAnswer> askForSignIn(const SignInDialogText& text);

} // namespace morvia::platform
