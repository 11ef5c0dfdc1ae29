#include "proxy/tunnel.h"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace morvia::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the two directions and the limit's watch share. Lives in tunnel()'s
// frame, which outlives all three; touched on the connection's context only.
struct Tunnel {
    Connection& conn;
    asio::steady_timer limit; // armed when the first direction ends
    std::chrono::milliseconds halfClosedLimit;
    int ended = 0;
    bool closed = false;

    // Ends both connections at once: pending reads and writes complete with
    // an error, which ends the directions still running.
    void closeBoth() {
        if (closed) return;
        closed = true;
        boost::system::error_code ec;
        conn.client.socket().shutdown(tcp::socket::shutdown_both, ec);
        conn.client.socket().close(ec);
        if (conn.upstream) conn.upstream->close();
        limit.cancel();
    }

    // One direction's end has been passed on.
    void directionEnded() {
        if (++ended == 2) return closeBoth();
        limit.expires_after(halfClosedLimit); // wakes the watch to wait for it
    }
};

// Passes the end of one direction on to the side that was being written.
asio::awaitable<boost::system::error_code> endSending(boost::beast::tcp_stream& client) {
    boost::system::error_code ec;
    client.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return ec;
}

asio::awaitable<boost::system::error_code> endSending(platform::UpstreamStream& upstream) {
    auto [ec] = co_await upstream.async_shutdown_send(withErrorCode);
    co_return ec;
}

template <typename From, typename To>
asio::awaitable<void> pipe(From& from, boost::beast::flat_buffer& leftover, To& to, Tunnel& t) {
    if (leftover.size() > 0) {
        auto [ec, n] = co_await asio::async_write(to, leftover.data(), withErrorCode);
        leftover.consume(leftover.size());
        if (ec) {
            t.closeBoth();
            co_return;
        }
    }
    std::vector<char> buf(kRelayBufferSize);
    for (;;) {
        auto [rec, rn] = co_await from.async_read_some(asio::buffer(buf), withErrorCode);
        if (rn > 0) {
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), rn), withErrorCode);
            if (wec) break;
        }
        if (rec == asio::error::eof) {
            // A clean end: everything read before it has been written.
            if (t.closed) co_return;
            const auto sec = co_await endSending(to);
            if (sec || t.closed) break;
            t.directionEnded();
            co_return;
        }
        if (rec) break;
    }
    // An error on either side (or the tunnel closed under us): no half
    // measures, the peers learn of it at once.
    t.closeBoth();
}

// Closes the tunnel once a direction has been over for the limit. The timer
// waits "forever" until the first end re-arms it (which aborts this wait).
asio::awaitable<void> watchLimit(Tunnel& t) {
    for (;;) {
        auto [ec] = co_await t.limit.async_wait(withErrorCode);
        if (t.closed) co_return;
        if (!ec) {
            t.closeBoth();
            co_return;
        }
    }
}

} // namespace

asio::awaitable<void> tunnel(Connection& conn, std::chrono::milliseconds halfClosedLimit) {
    conn.client.expires_never();
    using namespace asio::experimental::awaitable_operators;
    auto* upstream = conn.upstream.get();
    Tunnel t{conn, asio::steady_timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max()),
             halfClosedLimit};
    co_await (pipe(conn.client, conn.clientBuffer, *upstream, t) && pipe(*upstream, conn.upstreamBuffer, conn.client, t) &&
              watchLimit(t));
    conn.dropUpstream();
}

} // namespace morvia::proxy
