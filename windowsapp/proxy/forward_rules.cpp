#include "proxy/forward_rules.h"

#include <array>

#include "base/text.h"
#include "proxy/shell_markup.h"

namespace morvia::proxy {

TargetParts splitTarget(std::string_view target) {
    TargetParts t;
    const size_t q = target.find('?');
    t.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
        t.hasQuery = true;
        t.query = std::string(target.substr(q + 1));
    }
    return t;
}

std::string upstreamTarget(const net::ParsedURL& upstream, const TargetParts& request) {
    std::string path;
    if (upstream.path.empty()) {
        path = request.path;
    } else {
        const bool a = upstream.path.ends_with('/');
        const bool b = request.path.starts_with('/');
        if (a && b) path = upstream.path + request.path.substr(1);
        else if (!a && !b && !request.path.empty()) path = upstream.path + "/" + request.path;
        else path = upstream.path + request.path;
    }
    if (path.empty()) path = "/";
    std::string query;
    const bool upQuery = upstream.hasQuery && !upstream.query.empty();
    const bool reqQuery = request.hasQuery && !request.query.empty();
    if (upQuery && reqQuery) query = upstream.query + "&" + request.query;
    else if (upQuery) query = upstream.query;
    else if (reqQuery) query = request.query;
    return query.empty() ? path : path + "?" + query;
}

std::string originOf(const net::Endpoint& endpoint) { return endpoint.scheme + "://" + endpoint.hostHeader; }

OriginDecision decideRequestOrigin(std::optional<std::string_view> origin, std::string_view proxyOrigin,
                                   std::string_view upstreamOrigin) {
    if (!origin) return {};
    if (equalFoldAscii(trimSpace(*origin), proxyOrigin)) {
        return {OriginDecision::Kind::replace, std::string(upstreamOrigin)};
    }
    return {OriginDecision::Kind::refuse, {}};
}

std::optional<std::string> rewriteRequestReferer(std::string_view referer, std::string_view proxyOrigin,
                                                 std::string_view upstreamOrigin) {
    const std::string_view r = trimSpace(referer);
    if (r.size() < proxyOrigin.size() || !equalFoldAscii(r.substr(0, proxyOrigin.size()), proxyOrigin)) {
        return std::nullopt;
    }
    const std::string_view rest = r.substr(proxyOrigin.size());
    // "http://127.0.0.1:80801/" is not on "http://127.0.0.1:8080".
    if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
    std::string out(upstreamOrigin);
    if (rest.empty() || rest[0] != '/') out += '/';
    out.append(rest.substr(0, rest.find('#')));
    return out;
}

bool isIdempotentMethod(std::string_view method) {
    static constexpr std::array<std::string_view, 6> methods{"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    for (auto m : methods) {
        if (m == method) return true;
    }
    return false;
}

bool markupMayBeInjected(const MarkupCandidate& answer) {
    // A range answer is a slice of a file: markup would corrupt it.
    if (answer.status == 206 || answer.hasContentRange) return false;
    if (!isHtmlContentType(answer.contentType)) return false;
    const std::string encoding = toLowerAscii(trimSpace(answer.contentEncoding));
    if (!encoding.empty() && encoding != "identity") return false;
    const std::string_view disposition = trimSpace(answer.contentDisposition);
    if (!disposition.empty()) {
        const std::string_view type = trimSpace(disposition.substr(0, disposition.find(';')));
        if (!equalFoldAscii(type, "inline")) return false;
    }
    return true;
}

std::string weakenEntityTag(std::string_view etag) {
    const std::string_view t = trimSpace(etag);
    if (t.starts_with("W/")) return std::string(t);
    return "W/" + std::string(t);
}

} // namespace morvia::proxy
