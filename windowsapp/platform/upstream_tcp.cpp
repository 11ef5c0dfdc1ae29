/*
 * Connects to an upstream over plain TCP and presents the connected socket as an UpstreamStream.
 * The work is split in two: dialTcp resolves, connects and returns a bare socket or an error text,
 * and the caller moves that socket into makeTcpUpstream. From then on the stream owns the socket
 * and passes reads and writes straight through to it.
 */
#include "platform/upstream_tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvia::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class TcpUpstream final : public UpstreamStream {
public:
    explicit TcpUpstream(tcp::socket socket) : socket_(std::move(socket)) {}
    executor_type get_executor() override { return socket_.get_executor(); }
    void close() override {
        // The error_code overload keeps close from throwing; the code itself is dropped.
        boost::system::error_code ec;
        socket_.close(ec);
    }
    bool isOpen() const override { return socket_.is_open(); }

protected:
    void readSome(asio::mutable_buffer b, Completion done) override { socket_.async_read_some(b, std::move(done)); }
    void writeSome(const WriteBuffers& b, Completion done) override { socket_.async_write_some(b, std::move(done)); }

private:
    tcp::socket socket_;
};

} // namespace

asio::awaitable<Result<tcp::socket>> dialTcp(asio::any_io_executor executor, const std::string& host,
                                             const std::string& port) {
    const std::string where = host + ":" + port;
    tcp::resolver resolver(executor);
    // as_tuple delivers a failure as a value instead of an exception, so it can become a fail()
    // text.
    auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rerr) co_return fail(fmt::format("dial tcp {}: lookup {}: {}", where, host, rerr.message()));
    tcp::socket socket(executor);
    // Tries the resolved endpoints in order and stops at the first that connects.
    auto [cerr, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cerr) co_return fail(fmt::format("dial tcp {}: {}", where, cerr.message()));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

std::unique_ptr<UpstreamStream> makeTcpUpstream(tcp::socket socket) {
    return std::make_unique<TcpUpstream>(std::move(socket));
}

} // namespace morvia::platform
