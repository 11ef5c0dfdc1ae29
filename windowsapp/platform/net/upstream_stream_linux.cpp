#include "platform/net/upstream_stream.h"

#include <ctime>
#include <deque>
#include <mutex>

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

// TLS sessions kept for resumption, per server ("host:port", the name as
// sent in SNI and checked against the certificate). A resumed handshake
// skips the certificate exchange, its check and the server's signature:
// one round trip instead of two, and far less work on both ends, which
// matters each time a site ends a kept-alive connection (web servers do
// after a set number of requests) and the next request waits for a new one.
//
// A session is only ever offered to the server (same name, same port) whose
// certificate was verified when the session was made, so a resumed
// connection has the same identity checks behind it as a full one.
// Each session is taken for one connection (a TLS 1.3 ticket must not be
// used twice); a connection's handshake brings new ones (TLS 1.3 tickets,
// TLS 1.2's session once more when it was resumed).
//
// Threading: used from every I/O thread, under its mutex. Never destroyed
// (no session is freed after OpenSSL's exit-time cleanup).
class SessionCache {
public:
    static SessionCache& instance() {
        static SessionCache* cache = new SessionCache;
        return *cache;
    }

    // Takes over one reference to `session`.
    void put(const std::string& key, SSL_SESSION* session) {
        if (!SSL_SESSION_is_resumable(session)) {
            SSL_SESSION_free(session);
            return;
        }
        std::lock_guard lock(mu_);
        entries_.push_front({key, session});
        size_t forKey = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->key == key && ++forKey > kPerServer) {
                SSL_SESSION_free(it->session);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        while (entries_.size() > kTotal) {
            SSL_SESSION_free(entries_.back().session);
            entries_.pop_back();
        }
    }

    // The newest session for `key` that is still usable, for the caller to
    // own (one reference), or null. OpenSSL marks a session unusable when
    // a connection using it failed or ended without close_notify.
    SSL_SESSION* take(const std::string& key) {
        std::lock_guard lock(mu_);
        const std::time_t now = std::time(nullptr);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->key != key) {
                ++it;
                continue;
            }
            SSL_SESSION* session = it->session;
            it = entries_.erase(it);
            if (SSL_SESSION_is_resumable(session) &&
                SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) > now) {
                return session;
            }
            SSL_SESSION_free(session);
        }
        return nullptr;
    }

    // Drops every session for `key`: a handshake that offered one failed,
    // and the next attempt should be a full one.
    void forget(const std::string& key) {
        std::lock_guard lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->key == key) {
                SSL_SESSION_free(it->session);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    // Enough for the proxy's connections to one site reconnecting together.
    static constexpr size_t kPerServer = 16;
    static constexpr size_t kTotal = 64;
    struct Entry {
        std::string key;
        SSL_SESSION* session;
    };
    std::mutex mu_;
    std::deque<Entry> entries_; // newest first
};

// The SSL object's slot for its connection's cache key (a std::string the
// TlsUpstream owns and outlives the SSL object with).
int sessionKeySlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// OpenSSL's announcement of a new session on a client connection: the end
// of a TLS 1.2 handshake, or a TLS 1.3 ticket read after it. Kept only for
// a connection whose certificate passed verification. Returning 1 keeps
// OpenSSL's reference for the cache.
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, sessionKeySlot()));
    if (!key || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
    SessionCache::instance().put(*key, session);
    return 1;
}

class TlsUpstream final : public UpstreamStream {
public:
    TlsUpstream(std::shared_ptr<ssl::context> ctx, tcp::socket socket, std::string sessionKey)
        : ctx_(std::move(ctx)), sessionKey_(std::move(sessionKey)), stream_(std::move(socket), *ctx_) {
        SSL_set_ex_data(stream_.native_handle(), sessionKeySlot(), &sessionKey_);
    }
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
    std::string sessionKey_; // before stream_: the SSL object points at it; never changed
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
// verification on, new sessions handed to SessionCache (OpenSSL's own
// store is for servers; a client must choose the session itself). Built on
// first use; thread-safe afterwards.
Result<std::shared_ptr<ssl::context>> clientContext() {
    static const Result<std::shared_ptr<ssl::context>> ctx = []() -> Result<std::shared_ptr<ssl::context>> {
        auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        c->set_default_verify_paths(ec);
        if (ec) return fail("tls: could not load the system certificate store: " + ec.message());
        c->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_session_cache_mode(c->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(c->native_handle(), keepNewSession);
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
    auto tls = std::make_unique<TlsUpstream>(*ctx, std::move(socket), where);
    auto& stream = tls->stream();
    SSL* native = stream.native_handle();
    if (!SSL_set_tlsext_host_name(native, host.c_str())) {
        co_return fail(fmt::format("tls: could not set the server name {}", host));
    }
    stream.set_verify_callback(ssl::host_name_verification(host));
    bool offered = false;
    if (SSL_SESSION* kept = SessionCache::instance().take(where)) {
        // The SSL object takes a reference of its own. A server that does
        // not resume it answers with a full handshake.
        offered = SSL_set_session(native, kept) == 1;
        SSL_SESSION_free(kept);
    }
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
    if ((expired || herr) && offered) SessionCache::instance().forget(where);
    if (expired) {
        co_return fail(Error(fmt::format("tls: handshake with {}: time limit exceeded", where), Error::Kind::timedOut));
    }
    if (herr) co_return fail(fmt::format("tls: handshake with {} failed: {}", where, herr.message()));
    // A resumed TLS 1.2 session stays valid for the next connection, and
    // OpenSSL announces no new one for it (TLS 1.3 sends fresh tickets).
    if (SSL_session_reused(native) && SSL_version(native) < TLS1_3_VERSION) {
        if (SSL_SESSION* again = SSL_get1_session(native)) SessionCache::instance().put(where, again);
    }
    co_return std::unique_ptr<UpstreamStream>(std::move(tls));
}

} // namespace morvia::platform
