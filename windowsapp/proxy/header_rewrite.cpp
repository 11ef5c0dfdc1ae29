#include "proxy/header_rewrite.h"

#include "base/text.h"
#include "net/cookies.h"
#include "net/url.h"

namespace morvia::proxy {

std::optional<std::string> rewriteProxyRedirect(std::string_view location, std::string_view upstreamHost,
                                                std::string_view proxyAddress) {
    const std::string_view trimmed = trimSpace(location);
    if (trimmed.empty()) return std::nullopt;
    auto url = net::parseURL(trimmed);
    if (!url || url->scheme.empty()) return std::nullopt;
    if (!equalFoldAscii(url->hostAndPort, upstreamHost)) return std::nullopt;

    std::string out = "http://";
    if (url->hasUserinfo) out += url->userinfo + "@";
    out.append(proxyAddress);
    out += url->path;
    if (url->hasQuery) out += "?" + url->query;
    if (!url->fragment.empty() || trimmed.find('#') != std::string_view::npos) out += "#" + url->fragment;
    return out;
}

} // namespace morvia::proxy
