// The redirect rewrite that keeps the web view on the proxy. Pure; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvia::proxy {

// The `Location` to send instead of `location` when it is an absolute URL on
// `upstreamHost` (host and port as written, case-insensitive): scheme "http"
// and host `proxyAddress`, everything else kept. Nothing when it stays.
std::optional<std::string> rewriteProxyRedirect(std::string_view location, std::string_view upstreamHost,
                                                std::string_view proxyAddress);

} // namespace morvia::proxy
