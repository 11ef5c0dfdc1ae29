// The exchange with the site (proxy-internal): the request as it leaves for
// the site, the connection to it (reused, or replaced once when sending
// again cannot act twice), interim answers, what the answer's header
// changes here (sessions, sign-ins, redirects), and the choice of how the
// answer goes on (responses.h).
//
// Threading: runs on the connection's own context; settings and credential
// writes go to the proxy's worker (ProxyContext::runBlocking).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "credentials/login_capture.h"
#include "net/url.h"
#include "proxy/connection.h"
#include "proxy/forward_rules.h"
#include "proxy/http_relay.h"

namespace morvia::proxy {

// Everything the request handler decided about one request before forwarding.
struct ForwardPlan {
    net::ParsedURL upstreamURL;
    net::Endpoint endpoint;
    TargetParts target;
    std::string slug; // the community the request is sent for
    // A sign-in form read ahead of forwarding: whole, or (when larger than
    // the capture limit) the part read so far, the rest still unread.
    std::optional<std::string> bodyRead;
    bool bodyComplete = false;
    std::optional<capturedLoginSubmission> captured;
};

// Sends the request to the site and passes its answer on. Returns whether
// the client connection may carry another request.
awaitable<bool> forward(ProxyContext& ctx, Connection& conn, RequestParser& p, const ForwardPlan& plan);

// The site could not be reached or answered nonsense: logs `error`, drops
// the site connection and answers 502 with the proxy's error text.
awaitable<bool> failForward(ProxyContext& ctx, Connection& conn, RequestParser& p, const Error& error);

// Answers the offline page's question (kProxyReachablePath): 204 when a
// connection to the community's site can be made now, else 503. GET only.
awaitable<bool> answerReachable(ProxyContext& ctx, Connection& conn, RequestParser& p, const ForwardPlan& plan);

// A client that sent "Expect: 100-continue" waits for this before it sends
// the body the proxy is about to read or relay.
awaitable<void> sendContinueIfExpected(Connection& conn, http::request<http::buffer_body>& req);

} // namespace morvia::proxy
