// Cookie parsing with the standard rules of the HTTP cookie grammar: names
// are tokens, values are cookie-octets (a value in double quotes loses the
// quotes), and pairs that break these rules are dropped. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvia::net {

struct Cookie {
    std::string name;
    std::string value;
};

bool isTokenChar(char c);
bool isCookieName(std::string_view name);

// All pairs of all `Cookie` header lines, in order.
std::vector<Cookie> parseRequestCookies(const std::vector<std::string>& cookieLines);
// The name and value of each `Set-Cookie` line; attributes are ignored.
std::vector<Cookie> parseSetCookies(const std::vector<std::string>& setCookieLines);

// Removes every pair named `name` from the `Cookie` lines and returns the
// remaining pairs of each line as they were written (a line left empty is
// dropped). Used to strip a cookie that must not travel further.
std::vector<std::string> removeRequestCookie(const std::vector<std::string>& cookieLines, std::string_view name);

// The one `Cookie` line a request leaves with after setting `name` to
// `value`: the first cookie of that name takes the new value in its place,
// later ones are dropped, others stay in order; the cookie is appended when
// it was missing. Nothing (no change) when name or value is blank.
std::optional<std::string> upsertRequestCookie(const std::vector<std::string>& cookieLines, std::string_view name,
                                               std::string_view value);

} // namespace morvia::net
