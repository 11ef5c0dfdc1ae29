// The site's sign-in cookie and the per-community session store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvia {

inline constexpr std::string_view kSessionCookieName = "halvorind_session";

// The trimmed value of the first "halvorind_session" among the Set-Cookie
// lines of a response, or "".
std::string responseSessionCookie(const std::vector<std::string>& setCookieLines);

} // namespace morvia
