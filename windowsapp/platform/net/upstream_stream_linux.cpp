#include "platform/net/upstream_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/net/network_proxy.h"
#include "platform/net/upstream_tcp.h"

namespace morvia::platform {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The close_notify alert of `ssl`'s connection as bytes for the wire, or ""
// when OpenSSL has none to give (already sent, or the connection is not
// established). Asio's stream sends only what its own operations produce,
// and its shutdown operation reads on until the peer's close_notify, which
// would compete with the read the caller keeps going. So OpenSSL writes the
// alert into a memory BIO put in place of the stream's own for this one
// call. OpenSSL reads on after sending close_notify (until the peer's).
std::string takeCloseNotify(SSL* ssl) {
    if (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) return {};
    BIO* memory = BIO_new(BIO_s_mem());
    if (!memory) return {};
    BIO* network = SSL_get_wbio(ssl);
    // The SSL owns one reference to each BIO it holds; set0 drops it for the
    // BIO it replaces. These keep both alive across the swap.
    BIO_up_ref(network);
    BIO_up_ref(memory);
    SSL_set0_wbio(ssl, memory);
    const int shut = SSL_shutdown(ssl);
    SSL_set0_wbio(ssl, network);
    std::string alert;
    if (shut >= 0) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(memory, &data);
        if (n > 0 && data) alert.assign(data, static_cast<std::size_t>(n));
    }
    // A failed call leaves its reason queued, where asio's next operation
    // would read it as its own.
    ERR_clear_error();
    BIO_free(memory);
    return alert;
}

class TlsUpstream final : public UpstreamStream {
public:
    TlsUpstream(std::shared_ptr<ssl::context> ctx, tcp::socket socket)
        : ctx_(std::move(ctx)), stream_(std::move(socket), *ctx_) {}
    executor_type get_executor() override { return stream_.get_executor(); }
    // close_notify first when the socket takes it without waiting and no
    // write is under way (its record would be cut in two) and nothing
    // failed: the server sees a clean end, and OpenSSL keeps the session
    // usable (it marks a session whose connection ended without one).
    void close() override {
        boost::system::error_code ec;
        if (!io_->writing && !io_->failed && stream_.lowest_layer().is_open()) {
            const std::string alert = takeCloseNotify(stream_.native_handle());
            auto& socket = stream_.next_layer();
            socket.non_blocking(true, ec);
            if (!ec && !alert.empty()) socket.write_some(asio::buffer(alert), ec);
        }
        stream_.lowest_layer().close(ec);
    }
    bool isOpen() const override { return stream_.lowest_layer().is_open() && !sendShut_; }
    ssl::stream<tcp::socket>& stream() { return stream_; }

protected:
    void readSome(asio::mutable_buffer b, Completion done) override {
        stream_.async_read_some(b, [io = io_, done = std::move(done)](boost::system::error_code ec, std::size_t n) {
            if (ec && ec != asio::error::eof) io->failed = true;
            done(ec, n);
        });
    }
    void writeSome(const WriteBuffers& b, Completion done) override {
        io_->writing = true;
        stream_.async_write_some(b, [io = io_, done = std::move(done)](boost::system::error_code ec, std::size_t n) {
            io->writing = false;
            if (ec) io->failed = true;
            done(ec, n);
        });
    }

    // close_notify straight onto the socket (beside a read that may be
    // pending in the TLS layer), then the socket's FIN. Without an alert to
    // send, the FIN alone.
    void shutdownSend(std::function<void(boost::system::error_code)> done) override {
        sendShut_ = true;
        auto alert = std::make_shared<std::string>(takeCloseNotify(stream_.native_handle()));
        // The handler may outlive the stream (a stream is dropped once
        // closed); it touches the socket only while `alive` says it is there.
        asio::async_write(stream_.next_layer(), asio::buffer(*alert),
                          [this, alert, alive = std::weak_ptr<void>(alive_),
                           done = std::move(done)](boost::system::error_code ec, std::size_t) {
                              if (!ec && alive.expired()) ec = asio::error::operation_aborted;
                              if (!ec) stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
                              done(ec);
                          });
    }

private:
    std::shared_ptr<ssl::context> ctx_;
    ssl::stream<tcp::socket> stream_;
    bool sendShut_ = false;
    std::shared_ptr<void> alive_ = std::make_shared<char>();
    // What close() needs to know of the operations; shared with their
    // handlers, which may run after the stream is gone.
    struct IoState {
        bool writing = false;
        bool failed = false; // a read or write ended in an error other than the peer's end
    };
    std::shared_ptr<IoState> io_ = std::make_shared<IoState>();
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
