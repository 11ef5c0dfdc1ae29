// The proxy's answers to the web view (proxy-internal): its own short
// answers, and the site's answer passed on as a head only, as a streamed
// body, as a page with the desktop markup, or as a switch of protocols.
//
// Threading: each call runs on the connection's own context. Every call
// returns whether the client connection may carry another request; on
// false the caller closes it.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include "proxy/connection.h"
#include "proxy/http_relay.h"

namespace morvia::proxy {

// Whether each side's connection may be used again once the answer is
// through.
struct Reuse {
    bool client = false;   // the web view's connection (keep-alive, not stopping, request read whole)
    bool upstream = false; // the site's connection (it said keep-alive)
};

// A complete local answer. The connection stays usable only when the
// request's own body was read to its end.
awaitable<bool> reply(ProxyContext& ctx, Connection& conn, const RequestParser& p,
                      http::response<http::string_body> res);
// A short plain-text answer (`text` and a newline).
http::response<http::string_body> textResponse(http::status status, std::string_view text);
awaitable<bool> replyText(ProxyContext& ctx, Connection& conn, const RequestParser& p, http::status status,
                          std::string_view text);
// For a request that could not even be read whole (its header too large):
// answers, then drains for a moment and closes, as what follows on the
// connection cannot be told apart from the rest of that request.
awaitable<void> replyAndClose(Connection& conn, http::status status, std::string_view text);

// The site's answer has no body (HEAD, 204, 304, or an empty one).
awaitable<bool> sendHeadOnly(Connection& conn, ResponseParser& rp, Reuse reuse);
// The body streams through; `prefix` is what was already read of it.
awaitable<bool> sendStreamed(Connection& conn, ResponseParser& rp, Reuse reuse, std::string_view prefix);
// An HTML page is read whole (up to the markup limit), given the desktop
// markup and sent with its new length. A larger page streams through as the
// site sent it.
awaitable<bool> sendWithMarkup(ProxyContext& ctx, Connection& conn, ResponseParser& rp, Reuse reuse);
// After "101 Switching Protocols": the head goes to the client, then the
// connection becomes a tunnel (tunnel.h). Never reused.
awaitable<bool> sendSwitchingProtocols(ProxyContext& ctx, Connection& conn, ResponseParser& rp,
                                      const std::string& protocol);

} // namespace morvia::proxy
