#include "platform/net/upstream_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include "platform/net/network_proxy.h"
#include "platform/net/upstream_tcp.h"

namespace morvia::platform {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {


class TlsUpstream final : public UpstreamStream {
public:
    TlsUpstream(std::shared_ptr<ssl::context> ctx, tcp::socket socket)
        : ctx_(std::move(ctx)), stream_(std::move(socket), *ctx_) {}
    executor_type get_executor() override { return stream_.get_executor(); }
    void close() override {
        boost::system::error_code ec;
        stream_.lowest_layer().close(ec);
    }
    bool isOpen() const override { return stream_.lowest_layer().is_open(); }
    ssl::stream<tcp::socket>& stream() { return stream_; }

protected:
    void readSome(asio::mutable_buffer b, Completion done) override { stream_.async_read_some(b, std::move(done)); }
    void writeSome(const WriteBuffers& b, Completion done) override { stream_.async_write_some(b, std::move(done)); }

private:
    std::shared_ptr<ssl::context> ctx_;
    ssl::stream<tcp::socket> stream_;
};

// One client context for the process: the system CA store (SSL_CERT_FILE
// and SSL_CERT_DIR are honoured by OpenSSL's default paths), peer
// verification on. Built on first use; thread-safe afterwards.
Result<std::shared_ptr<ssl::context>> clientContext() {
    static const Result<std::shared_ptr<ssl::context>> ctx = []() -> Result<std::shared_ptr<ssl::context>> {
        auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        c->set_default_verify_paths(ec);
        if (ec) return fail("tls: could not load the system certificate store: " + ec.message());
        c->set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

} // namespace

asio::awaitable<Result<std::unique_ptr<UpstreamStream>>> connectUpstream(asio::any_io_executor executor,
                                                                          std::string scheme, std::string host,
                                                                          std::string port, UpstreamDeadline deadline) {
    const std::string where = host + ":" + port;
    auto dialed = co_await dialRoute(executor, scheme, host, port, deadline);
    if (!dialed) co_return fail(dialed.error());
    tcp::socket socket = std::move(*dialed);

    if (scheme == "http") co_return makeTcpUpstream(std::move(socket));
    if (scheme != "https") co_return fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));

    auto ctx = clientContext();
    if (!ctx) co_return fail(ctx.error());
    auto tls = std::make_unique<TlsUpstream>(*ctx, std::move(socket));
    auto& stream = tls->stream();
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        co_return fail(fmt::format("tls: could not set the server name {}", host));
    }
    stream.set_verify_callback(ssl::host_name_verification(host));
    boost::system::error_code herr;
    bool expired = false;
    {
        // A server that accepts and never answers the handshake is closed
        // at the deadline.
        DeadlineGuard guard(executor, deadline, [&stream] {
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
        });
        std::tie(herr) = co_await stream.async_handshake(ssl::stream_base::client, withErrorCode);
        expired = guard.fired();
    }
    if (expired) {
        co_return fail(Error(fmt::format("tls: handshake with {}: time limit exceeded", where), Error::Kind::timedOut));
    }
    if (herr) co_return fail(fmt::format("tls: handshake with {} failed: {}", where, herr.message()));
    co_return std::unique_ptr<UpstreamStream>(std::move(tls));
}

} // namespace morvia::platform
