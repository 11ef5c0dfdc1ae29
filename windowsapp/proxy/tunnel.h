// The tunnel of an upgraded connection (a WebSocket): bytes flow both ways
// between the web view and the site. Each direction ends as TCP does: when
// one side ends its sending cleanly, the other side's connection gets a
// half-close (a FIN; close_notify first on TLS) once every byte before the
// end has been written, and the other direction keeps flowing. Both
// connections close when both directions have ended, when one direction
// has been over for the half-closed limit (a peer that never ends its side
// holds no connection forever), or at once on an error on either side.
// Otherwise no time limit: a WebSocket may stay quiet for as long as the
// page likes. Proxy-internal; runs on the connection's own context.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "proxy/connection.h"

namespace morvia::proxy {

// Bytes already read past either side's header (in the connection's
// buffers) go first. Returns when both directions have ended, or the
// tunnel was closed (the half-closed limit, an error, shutdown); the site
// connection is dropped.
boost::asio::awaitable<void> tunnel(Connection& conn, std::chrono::milliseconds halfClosedLimit);

} // namespace morvia::proxy
