#include "proxy/header_rewrite.h"

#include "core/text.h"
#include "net/cookies.h"
#include "net/url.h"

namespace morvia {

std::optional<std::string> upsertRequestCookie(const std::vector<std::string>& cookieLines, std::string_view name,
                                               std::string_view value) {
    const std::string_view n = trimSpace(name);
    const std::string_view v = trimSpace(value);
    if (n.empty() || v.empty()) return std::nullopt;

    std::string line;
    bool placed = false;
    auto append = [&](std::string_view k, std::string_view val) {
        if (!line.empty()) line += "; ";
        line.append(k);
        line += '=';
        line.append(val);
    };
    for (const net::Cookie& c : net::parseRequestCookies(cookieLines)) {
        const std::string_view cname = trimSpace(c.name);
        if (cname.empty()) continue;
        if (cname == n) {
            if (!placed) append(n, v);
            placed = true;
            continue;
        }
        append(cname, trimSpace(c.value));
    }
    if (!placed) append(n, v);
    return line;
}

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

} // namespace morvia
