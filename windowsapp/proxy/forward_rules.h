// The forwarding decisions of the proxy that need no connection: where a
// request goes upstream, which Origin and Referer it may carry, whether it
// may be sent twice, and whether an answer may take the desktop markup.
// Pure functions over header text; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace morvia::proxy {

// A request target split at the first "?".
struct TargetParts {
    std::string path;  // escaped
    std::string query; // raw, without "?"
    bool hasQuery = false;
};
TargetParts splitTarget(std::string_view target);

// The upstream request target: the upstream's path joined to the request
// path with exactly one "/", and the two queries joined by "&".
std::string upstreamTarget(const net::ParsedURL& upstream, const TargetParts& request);

// "scheme://host[:port]" of an upstream endpoint, as a browser writes an
// Origin for it.
std::string originOf(const net::Endpoint& endpoint);

// What becomes of a request's Origin header. Pages in the web view are on
// the proxy's origin, so their Origin names it; the site must see its own
// origin instead, or it refuses writes and WebSockets as cross-origin. Any
// other origin (another local page, "null") is refused: it can only be a
// cross-site request riding on the web view's access cookie.
struct OriginDecision {
    enum class Kind { keep, replace, refuse } kind = Kind::keep;
    std::string value; // the new value, for replace
};
OriginDecision decideRequestOrigin(std::optional<std::string_view> origin, std::string_view proxyOrigin,
                                   std::string_view upstreamOrigin);

// A Referer on the proxy's origin, moved to the upstream origin with its
// path and query; nothing when it names any other origin (kept as it is).
std::optional<std::string> rewriteRequestReferer(std::string_view referer, std::string_view proxyOrigin,
                                                 std::string_view upstreamOrigin);

// GET, HEAD, OPTIONS, TRACE, PUT and DELETE: a retry on a fresh connection
// cannot do twice what the user did once (when it carries no body).
bool isIdempotentMethod(std::string_view method);

// The parts of an upstream answer that decide whether the markup may go in.
struct MarkupCandidate {
    int status = 200;
    std::string_view contentType;
    std::string_view contentEncoding;
    std::string_view contentDisposition;
    bool hasContentRange = false;
};
// HTML that is shown, whole and unencoded: never a download (any
// Content-Disposition but "inline"), a range (206, Content-Range) or a
// compressed body.
bool markupMayBeInjected(const MarkupCandidate& answer);

// The validator of a changed body: a strong ETag becomes weak ("W/" added),
// so caches still revalidate it but nothing takes it for the site's bytes.
std::string weakenEntityTag(std::string_view etag);

} // namespace morvia::proxy
