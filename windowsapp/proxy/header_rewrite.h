// The two header rewrites that keep the web view on the proxy and decide
// which session a request carries. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvia {

// The one `Cookie` line a request leaves with after setting `name` to
// `value`: the first cookie of that name takes the new value in its place,
// later ones are dropped, others stay in order; the cookie is appended when
// it was missing. Nothing (no change) when name or value is blank.
std::optional<std::string> upsertRequestCookie(const std::vector<std::string>& cookieLines, std::string_view name,
                                               std::string_view value);

// The `Location` to send instead of `location` when it is an absolute URL on
// `upstreamHost` (host and port as written, case-insensitive): scheme "http"
// and host `proxyAddress`, everything else kept. Nothing when it stays.
std::optional<std::string> rewriteProxyRedirect(std::string_view location, std::string_view upstreamHost,
                                                std::string_view proxyAddress);

} // namespace morvia
