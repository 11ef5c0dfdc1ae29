#include "proxy/tunnel.h"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

namespace morvia::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void closeBoth(Connection& conn) {
    boost::system::error_code ec;
    conn.client.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn.client.socket().close(ec);
    if (conn.upstream) conn.upstream->close();
}

template <typename From, typename To>
asio::awaitable<void> pipe(From& from, boost::beast::flat_buffer& leftover, To& to, Connection& conn) {
    if (leftover.size() > 0) {
        auto [ec, n] = co_await asio::async_write(to, leftover.data(), withErrorCode);
        leftover.consume(leftover.size());
        if (ec) {
            closeBoth(conn);
            co_return;
        }
    }
    std::vector<char> buf(kRelayBufferSize);
    for (;;) {
        auto [rec, rn] = co_await from.async_read_some(asio::buffer(buf), withErrorCode);
        if (rec) break;
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), rn), withErrorCode);
        if (wec) break;
    }
    // One side ended: end the other too, so its pipe stops reading.
    closeBoth(conn);
}

} // namespace

asio::awaitable<void> tunnel(Connection& conn) {
    conn.client.expires_never();
    using namespace asio::experimental::awaitable_operators;
    auto* upstream = conn.upstream.get();
    co_await (pipe(conn.client, conn.clientBuffer, *upstream, conn) &&
              pipe(*upstream, conn.upstreamBuffer, conn.client, conn));
    conn.dropUpstream();
}

} // namespace morvia::proxy
