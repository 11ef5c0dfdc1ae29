// Answers an HTTP proxy's request for sign-in (Basic). The user name and
// password are asked once in a native dialog and kept protected like the
// communities' sign-ins: one file, "proxy-sign-in.bin" beside the settings,
// holding the platform protection blob of {"<host:port>": {"user", "password"}}.
// A refused answer is asked again (the saved user name filled in); what the
// user gives replaces what was kept. A declined question is remembered by
// the network code, which does not call the source again for that proxy
// until the user acts (network_proxy.h). No user name or password is
// logged.
//
// Threading: the source runs on the network code's worker threads, one
// question at a time; the dialog blocks that thread, never the UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/net/network_proxy.h"
#include "platform/window/sign_in_dialog.h"

namespace morvia {

using AskForSignIn = std::function<std::optional<platform::SignInAnswer>(const platform::SignInDialogText&)>;

// `file`: where the answers are kept ("" keeps nothing). `ask`: the dialog.
platform::ProxyCredentialSource proxySignInSource(std::filesystem::path file, AskForSignIn ask);

inline constexpr const char* kProxySignInFileName = "proxy-sign-in.bin";

} // namespace morvia
