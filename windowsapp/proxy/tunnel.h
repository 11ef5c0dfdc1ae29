// The tunnel of an upgraded connection (a WebSocket): bytes flow both ways
// between the web view and the site until either side closes; then both
// connections end. No time limit: a WebSocket may stay quiet for as long as
// the page likes. Proxy-internal; runs on the connection's own context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/connection.h"

namespace morvia::proxy {

// Bytes already read past either side's header (in the connection's
// buffers) go first. Returns when both directions have ended; the site
// connection is dropped.
boost::asio::awaitable<void> tunnel(Connection& conn);

} // namespace morvia::proxy
