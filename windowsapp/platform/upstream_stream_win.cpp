#include "platform/upstream_stream.h"

#include "platform/upstream_tcp.h"

namespace morvia::platform {

boost::asio::awaitable<Result<std::unique_ptr<UpstreamStream>>> connectUpstream(
    boost::asio::any_io_executor executor, std::string scheme, std::string host, std::string port,
    UpstreamDeadline deadline) {
    if (scheme == "https") {
        // No TLS implementation is linked into the Windows build yet; say so
        // rather than fall back to anything weaker.
        co_return fail("https upstreams are not supported by this Windows build yet");
    }
    if (scheme != "http") co_return fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));
    auto socket = co_await dialTcp(executor, host, port, deadline);
    if (!socket) co_return fail(socket.error());
    co_return makeTcpUpstream(std::move(*socket));
}

} // namespace morvia::platform
