// The request handler (proxy-internal): what the proxy does with one request
// whose header it has read, as a short sequence of named steps: refuse
// what is not the client's own, serve the bootstrap and the chooser's
// routes, send a request without a community to the chooser, choose the
// site, read a sign-in ahead, forward.
//
// Threading: runs on the connection's own context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/connection.h"
#include "proxy/http_relay.h"

namespace morvia::proxy {

// Answers one request. Returns whether the client connection may carry
// another request.
awaitable<bool> handleRequest(ProxyContext& ctx, Connection& conn, RequestParser& p);

} // namespace morvia::proxy
