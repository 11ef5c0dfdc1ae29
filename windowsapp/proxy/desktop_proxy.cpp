// The proxy's server: listening, accepting, the registry of open
// connections, each connection's loop of requests, and shutdown. What one
// request goes through is request_handler.cpp; the exchange with the site
// site_exchange.cpp; the answers responses.cpp; the WebSocket tunnel
// tunnel.cpp.
#include "proxy/desktop_proxy.h"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.h"
#include "platform/system/processors.h"
#include "platform/system/random.h"
#include "proxy/connection.h"
#include "proxy/http_relay.h"
#include "proxy/request_handler.h"
#include "proxy/responses.h"

namespace morvia::proxy {

net::HttpRequest desktopProxyRequest(std::string_view proxyURL, std::string_view accessCookie, std::string method,
                                     std::string_view path) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::string(proxyURL) + std::string(path);
    req.headers.emplace_back("Cookie", std::string(accessCookie));
    return req;
}

namespace {

using tcp = asio::ip::tcp;

// Open requests may finish for this long once shutdown began.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// A connection's entry in the registry for exactly its lifetime: whatever
// ends the connection (its loop, an error, an exception, the destruction of
// its coroutine) removes the entry and the pointers into the connection.
class Registration {
public:
    Registration(std::shared_ptr<Registry> registry, std::shared_ptr<SessionState> state)
        : registry_(std::move(registry)), state_(std::move(state)) {
        std::lock_guard lock(registry_->mu);
        if (registry_->stopping) return;
        id_ = registry_->nextId++;
        registry_->sessions[id_] = state_;
        active_ = true;
    }
    ~Registration() {
        {
            std::lock_guard lock(registry_->mu);
            state_->client = nullptr;
            state_->upstream = nullptr;
            if (active_) registry_->sessions.erase(id_);
        }
        registry_->cv.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    explicit operator bool() const { return active_; }

private:
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<SessionState> state_;
    uint64_t id_ = 0;
    bool active_ = false;
};

void logConnectionFailure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logf("desktop proxy connection failed: {}", e.what());
    } catch (...) {
        logf("desktop proxy connection failed: unknown error");
    }
}

class DesktopProxyServer {
public:
    DesktopProxyServer(ProxyState& state, std::string startUpstream, std::string secret, std::string bootstrapToken,
                       std::string chooserToken, const ProxyLimits& limits, const std::atomic<bool>* quitting)
        : ctx_(state, std::move(startUpstream), std::move(secret), std::move(bootstrapToken),
               std::move(chooserToken), limits),
          contexts_(makeContexts()), acceptor_(*contexts_[0]) {
        ctx_.quitting = quitting;
    }

    ~DesktopProxyServer() {
        if (!threads_.empty()) shutdown();
    }

    Status listen() {
        boost::system::error_code ec;
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
        ctx_.address = fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
        ctx_.origin = "http://" + ctx_.address;
        return {};
    }

    void start() {
        asio::co_spawn(*contexts_[0], acceptLoop(), asio::detached);
        for (auto& ctx : contexts_) {
            guards_.emplace_back(asio::make_work_guard(*ctx));
            threads_.emplace_back([c = ctx.get()] { runContext(*c); });
        }
    }

    void shutdown() {
        Registry& registry = *ctx_.registry;
        {
            std::lock_guard lock(registry.mu);
            if (registry.stopping && threads_.empty()) return;
            registry.stopping = true;
            for (auto& [id, s] : registry.sessions) {
                if (s->idle) closeSession(s);
            }
        }
        // Joined below before this object can go away.
        asio::post(*contexts_[0], [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
        });
        {
            std::unique_lock lock(registry.mu);
            registry.cv.wait_for(lock, kShutdownGrace, [&] { return registry.sessions.empty(); });
            for (auto& [id, s] : registry.sessions) closeSession(s);
        }
        // Give the closed sessions a moment to unwind on their contexts.
        {
            std::unique_lock lock(registry.mu);
            registry.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return registry.sessions.empty(); });
        }
        for (auto& ctx : contexts_) ctx->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        // Settings and credential writes still queued finish; their answers
        // go to the stopped contexts and are dropped with them.
        ctx_.blocking.join();
    }

    const std::string& address() const { return ctx_.address; }

private:
    // One I/O thread per core the process may run on (its affinity, not
    // the machine's count), one to four. More threads than cores only take
    // turns: four threads on two cores had six times the p99 of nginx at 16
    // connections. Fewer leave cores unused: one thread on two cores served
    // 0.7 times nginx's requests, two served 1.4 times at a lower p99.
    static std::vector<std::unique_ptr<asio::io_context>> makeContexts() {
        const unsigned n = std::clamp(platform::usableProcessorCount(), 1u, 4u);
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }

    // An exception escaping a handler (a library throwing from inside a
    // composed operation) unwinds out of run(): the operation and the
    // connection coroutine it belonged to are destroyed on the way, closing
    // that connection. The context itself stays usable, so it runs on.
    static void runContext(asio::io_context& ctx) {
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (...) {
                logConnectionFailure(std::current_exception());
            }
        }
    }

    static void closeSession(const std::shared_ptr<SessionState>& s) {
        asio::post(s->executor, [s] {
            if (s->client) {
                boost::system::error_code ec;
                s->client->socket().shutdown(tcp::socket::shutdown_both, ec);
                s->client->socket().close(ec);
            }
            if (s->upstream) s->upstream->close();
        });
    }

    awaitable<void> acceptLoop() {
        auto backoff = std::chrono::milliseconds(5);
        for (;;) {
            // Each connection lives on one context (one thread), round robin:
            // no strands and no cross-thread hand-offs per operation.
            auto& ctx = *contexts_[nextContext_++ % contexts_.size()];
            auto [ec, socket] = co_await acceptor_.async_accept(ctx, withErrorCode);
            if (ec) {
                if (ctx_.stopping()) co_return;
                if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                    ec == asio::error::connection_aborted) {
                    // Temporary: wait and accept again, as busy servers do.
                    asio::steady_timer timer(*contexts_[0], backoff);
                    co_await timer.async_wait(withErrorCode);
                    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                    continue;
                }
                logf("desktop proxy stopped unexpectedly: {}", ec.message());
                co_return;
            }
            backoff = std::chrono::milliseconds(5);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), logConnectionFailure);
        }
    }

    // One client connection: requests one after another until either side
    // ends it, the proxy stops, or a request leaves it unusable.
    awaitable<void> serve(tcp::socket socket) {
        auto state = std::make_shared<SessionState>();
        state->executor = socket.get_executor();
        Registration registration(ctx_.registry, state);
        if (!registration) co_return;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Answers are written straight away when the socket takes them
        // (writeTo); waiting is then only for what it does not.
        socket.non_blocking(true, ignored);
        const ProxyLimits& limits = ctx_.limits;
        Connection conn{beast::tcp_stream(std::move(socket)), {}, nullptr, {}, {}, state, limits.idleTimeout};
        {
            std::lock_guard lock(ctx_.registry->mu);
            state->client = &conn.client;
        }
        // Beast reads at most the free capacity of these buffers (512 bytes
        // when empty): room for a whole request header up front, and for
        // whole body chunks once a site answers.
        conn.clientBuffer.reserve(kClientBufferSize);

        for (bool first = true;; first = false) {
            if (!ctx_.mark(*state, ProxyContext::Activity::idle)) break;
            if (!first && conn.clientBuffer.size() == 0) {
                // Between requests: wait for the next one's first byte.
                conn.client.expires_after(limits.idleTimeout);
                auto [ec, n] =
                    co_await conn.client.async_read_some(conn.clientBuffer.prepare(kClientBufferSize), withErrorCode);
                if (ec) break;
                conn.clientBuffer.commit(n);
            }
            RequestParser parser;
            parser.body_limit(boost::none);
            conn.client.expires_after(limits.headerTimeout);
            auto [ec, n] = co_await readHeaderWithin(conn.client, conn.clientBuffer, parser, limits.requestHeaderLimit);
            conn.client.expires_never();
            ctx_.mark(*state, ProxyContext::Activity::busy);
            if (ec == http::error::header_limit) {
                co_await replyAndClose(conn, http::status::request_header_fields_too_large,
                                       "Request header fields too large.");
                break;
            }
            if (ec) break;
            if (!co_await handleRequest(ctx_, conn, parser)) break;
        }

        conn.dropUpstream();
        conn.client.socket().shutdown(tcp::socket::shutdown_both, ignored);
        conn.client.close();
    }

    ProxyContext ctx_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    tcp::acceptor acceptor_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    size_t nextContext_ = 0;
};

} // namespace

Result<DesktopProxyHandle> startDesktopProxy(ProxyState& state, std::string_view upstream, const ProxyLimits& limits,
                                             const std::atomic<bool>* quitting) {
    auto secret = platform::secureRandomBytes(16);
    auto token = platform::secureRandomBytes(16);
    auto chooserToken = platform::secureRandomBytes(16);
    for (const auto* random : {&secret, &token, &chooserToken}) {
        if (!*random) return failWrap("could not start local desktop proxy", random->error());
    }
    auto server = std::make_shared<DesktopProxyServer>(state, std::string(upstream), hexEncode(*secret),
                                                       hexEncode(*token), hexEncode(*chooserToken), limits, quitting);
    if (auto st = server->listen(); !st) return failWrap("could not start local desktop proxy", st.error());
    server->start();

    DesktopProxyHandle handle;
    handle.address = server->address();
    handle.url = fmt::format("http://{}", handle.address);
    handle.accessCookie = fmt::format("{}={}", kProxyAccessCookieName, hexEncode(*secret));
    handle.bootstrapURL = fmt::format("{}{}?token={}", handle.url, kProxyBootstrapPath, hexEncode(*token));
    handle.shutdown = [server] { server->shutdown(); };
    return handle;
}

} // namespace morvia::proxy
