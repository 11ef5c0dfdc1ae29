// Plain TCP connections for the upstream stream (shared by both platforms'
// upstream_stream sources).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/upstream_stream.h"

namespace morvia::platform {

// Resolves and connects, with TCP_NODELAY set. Errors read
// "dial tcp host:port: ...".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTcp(boost::asio::any_io_executor executor,
                                                                     const std::string& host,
                                                                     const std::string& port);

std::unique_ptr<UpstreamStream> makeTcpUpstream(boost::asio::ip::tcp::socket socket);

} // namespace morvia::platform
