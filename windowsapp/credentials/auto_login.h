// Signing in by itself at start-up with the stored credentials when the
// saved session is no longer accepted. Both requests go straight to the
// upstream with the desktop marker header, no cookie store and no redirects
// followed. Nothing secret is logged.
#pragma once

#include <atomic>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia {

class appController;

inline constexpr auto kSessionCheckTimeout = std::chrono::seconds(8);
inline constexpr auto kSignInTimeout = std::chrono::seconds(12);

// Local mode: the start-up address; hosted with a chosen community: its
// address; otherwise "" (nothing to sign in to).
Result<std::string> autoLoginUpstreamURL(const appController& controller, std::string_view startUpstream);
// POST <address>/api/mobile/ping with the session: 200/204 valid;
// 302/303/401/403 not valid; anything else an error.
Result<bool> savedSessionStillValid(std::string_view address, std::string_view session,
                                    const std::atomic<bool>* cancelled = nullptr);
// POST <address>/login with email, next=/news, password; the session cookie
// of the answer, whatever its status.
Result<std::string> performCredentialLogin(std::string_view address, std::string_view identifier,
                                           std::string_view password, const std::atomic<bool>* cancelled = nullptr);
// On start-up's helper thread, before the window exists; on the proxy's
// worker when the offline page finds the site back; on the client's `tasks`
// after a wake or a network change. Ends early, changing nothing, once
// `quitting` (the shell's closing flag; none: never) is true.
void attemptAutoLogin(appController& controller, std::string_view startUpstream,
                      const std::atomic<bool>* quitting = nullptr);

} // namespace morvia
