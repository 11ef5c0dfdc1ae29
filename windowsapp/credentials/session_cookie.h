// The site's sign-in cookie and the per-community session store, kept in
// the client's settings record (state/controller.h) under its lock.
//
// `slug` names the community a request was sent for; nothing means the
// chosen one. The proxy always passes the community it resolved for the
// request, so an answer that arrives after the user switched communities is
// stored under the community it came from. Readers take the settings read
// lock briefly; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvia {

class appController;

inline constexpr std::string_view kSessionCookieName = "halvorind_session";

// The trimmed value of the first "halvorind_session" among the Set-Cookie
// lines of a response, or "".
std::string responseSessionCookie(const std::vector<std::string>& setCookieLines);

// The saved session of a community (trimmed), "" when it has none.
std::string savedSession(const appController& state);
std::string savedSessionFor(const appController& state, std::optional<std::string_view> slug);
// Stores (or, for a blank value, removes) a community's session and writes
// the settings file when anything changed (a failed write is logged).
// Returns whether the stored settings changed; nothing changes once the
// settings were retired. Writes a file: not for the proxy's I/O threads.
void setSavedSession(appController& state, std::string_view value);
bool setSavedSessionFor(appController& state, std::optional<std::string_view> slug, std::string_view value);
// The single Cookie line an outgoing request must carry so that the saved
// session wins; nothing when the request may stay as it is.
std::optional<std::string> applySavedSessionCookie(const appController& state,
                                                   const std::vector<std::string>& cookieLines,
                                                   std::optional<std::string_view> slug = std::nullopt);
// Stores the first session cookie a response sets. True when the response
// set one, changed or not: the caller then asks for a presence ping (the
// composition root's proxy link does). Writes a file when the session
// changed: not for the proxy's I/O threads.
bool captureSessionFromResponse(appController& state, const std::vector<std::string>& setCookieLines,
                                std::optional<std::string_view> slug = std::nullopt);

} // namespace morvia
