#include "proxy/desktop_proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "communities/chooser.h"
#include "communities/tenant.h"
#include "core/log.h"
#include "core/text.h"
#include "credentials/credential_store.h"
#include "credentials/login_capture.h"
#include "credentials/session_cookie.h"
#include "net/cookies.h"
#include "net/url.h"
#include "platform/random.h"
#include "platform/upstream_stream.h"
#include "proxy/forward_rules.h"
#include "proxy/header_rewrite.h"
#include "proxy/shell_markup.h"
#include "state/controller.h"
#include "upstream/local_server.h"

namespace morvia {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

net::HttpRequest desktopProxyRequest(const appController& controller, std::string method, std::string_view path) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = controller.desktopProxyURL() + std::string(path);
    req.headers.emplace_back("Cookie", controller.desktopProxyAccessCookie());
    return req;
}

namespace {

constexpr std::string_view kProxyErrorBody = "Morvia desktop proxy error.";
constexpr size_t kRelayBufferSize = 64 * 1024;
constexpr size_t kClientBufferSize = 16 * 1024;
constexpr size_t kKeptPageCapacity = 1024 * 1024;
constexpr size_t kPageReadStep = 64 * 1024;
constexpr size_t kLocalBodyLimit = 1 << 20;
constexpr auto kShutdownGrace = std::chrono::seconds(2);
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

auto tuple() { return asio::as_tuple(asio::use_awaitable); }

// Headers that describe one connection, not the message; never forwarded.
bool isHopByHop(std::string_view name) {
    static constexpr std::array<std::string_view, 9> names{"Connection", "Proxy-Connection", "Keep-Alive",
                                                           "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                                           "Trailer", "Transfer-Encoding", "Upgrade"};
    for (auto n : names) {
        if (equalFoldAscii(n, name)) return true;
    }
    return false;
}

std::vector<std::string> fieldValues(const http::fields& fields, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
        if (equalFoldAscii(f.name_string(), name)) out.emplace_back(f.value());
    }
    return out;
}

// Removes the hop-by-hop headers and those the Connection header names.
// Returns the protocol a request asks to switch to ("" when none).
std::string stripHopByHop(http::fields& fields) {
    std::vector<std::string> named;
    bool upgrade = false;
    for (const std::string& value : fieldValues(fields, "Connection")) {
        size_t start = 0;
        while (start <= value.size()) {
            const size_t comma = value.find(',', start);
            std::string token(trimSpace(std::string_view(value).substr(start, comma - start)));
            if (equalFoldAscii(token, "upgrade")) upgrade = true;
            if (!token.empty()) named.push_back(std::move(token));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    std::string protocol = upgrade ? std::string(fields[http::field::upgrade]) : std::string();
    for (auto it = fields.begin(); it != fields.end();) {
        const auto name = it->name_string();
        bool drop = isHopByHop(name);
        for (const auto& n : named) drop = drop || equalFoldAscii(n, name);
        if (drop) it = fields.erase(it);
        else ++it;
    }
    return protocol;
}

// Reads a message header no larger than `limit` in all. The parser's own
// header limit bounds only the bytes it looks at in one step (a single
// field), not the sum of fields parsed over several reads, so the total is
// counted here; past it the answer is http::error::header_limit.
template <typename Stream, typename Parser>
awaitable<std::tuple<boost::system::error_code, size_t>> readHeaderWithin(Stream& stream, beast::flat_buffer& buffer,
                                                                           Parser& parser, size_t limit) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
    size_t total = 0;
    while (!parser.is_header_done()) {
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, tuple());
        total += n;
        if (!ec && total > limit) ec = http::error::header_limit;
        if (ec) co_return std::tuple{ec, total};
    }
    co_return std::tuple{boost::system::error_code{}, total};
}

// Every header value the proxy composes goes through here: a value holding
// a control character (CR or LF would end the line) is not written.
template <typename Name>
bool setSafe(http::fields& fields, Name name, std::string_view value) {
    if (hasControlCharacter(value)) return false;
    fields.set(name, value);
    return true;
}

// A response body of a few pieces sent in one gathered write with its
// header: a page's own bytes around the desktop markup, never joined into
// one string. The buffers must outlive the write.
struct PiecesBody {
    using value_type = std::array<asio::const_buffer, 5>;
    static std::uint64_t size(const value_type& pieces) { return asio::buffer_size(pieces); }
    class writer {
    public:
        using const_buffers_type = value_type;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& pieces) : pieces_(pieces) {}
        void init(boost::system::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            if (sent_) return boost::none;
            sent_ = true;
            return std::pair<const_buffers_type, bool>{pieces_, false};
        }

    private:
        const value_type& pieces_;
        bool sent_ = false;
    };
};

// What shutdown needs to know of one client connection. Touched only under
// the registry's lock or on the connection's own (single-threaded) context.
struct SessionState {
    asio::any_io_executor executor;
    beast::tcp_stream* client = nullptr;
    platform::UpstreamStream* upstream = nullptr;
    bool idle = true;
};

// The open connections, shared by the server and every connection, so that
// a connection torn down late (its coroutine destroyed with the I/O context)
// still finds the registry alive.
struct Registry {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, std::shared_ptr<SessionState>> sessions;
    uint64_t nextId = 0;
    bool stopping = false;
};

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

// Everything the proxy decided about one request before forwarding it.
struct ForwardPlan {
    net::ParsedURL upstreamURL;
    net::Endpoint endpoint;
    TargetParts target;
    std::string slug; // the community the request is sent for
    // A sign-in form read ahead of forwarding: whole, or (when larger than
    // the capture limit) the part read so far, the rest still unread.
    std::optional<std::string> bodyRead;
    bool bodyComplete = false;
    std::optional<capturedLoginSubmission> captured;
};

class DesktopProxyServer : public std::enable_shared_from_this<DesktopProxyServer> {
public:
    DesktopProxyServer(appController& controller, std::string startUpstream, std::string secret,
                       std::string bootstrapToken, const ProxyLimits& limits)
        : controller_(controller), startUpstream_(std::move(startUpstream)), secret_(std::move(secret)),
          bootstrapToken_(std::move(bootstrapToken)), limits_(limits), contexts_(makeContexts()),
          acceptor_(*contexts_[0]) {}

    Status listen() {
        boost::system::error_code ec;
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
        address_ = fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
        origin_ = "http://" + address_;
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
        {
            std::lock_guard lock(registry_->mu);
            if (registry_->stopping && threads_.empty()) return;
            registry_->stopping = true;
            for (auto& [id, s] : registry_->sessions) {
                if (s->idle) closeSession(s);
            }
        }
        // Joined below before this object can go away.
        asio::post(*contexts_[0], [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
        });
        {
            std::unique_lock lock(registry_->mu);
            registry_->cv.wait_for(lock, kShutdownGrace, [&] { return registry_->sessions.empty(); });
            for (auto& [id, s] : registry_->sessions) closeSession(s);
        }
        // Give the closed sessions a moment to unwind on their contexts.
        {
            std::unique_lock lock(registry_->mu);
            registry_->cv.wait_for(lock, std::chrono::milliseconds(200),
                                   [&] { return registry_->sessions.empty(); });
        }
        for (auto& ctx : contexts_) ctx->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        // Settings and credential writes still queued finish; their answers
        // go to the stopped contexts and are dropped with them.
        blocking_.join();
    }

    const std::string& address() const { return address_; }

    ~DesktopProxyServer() {
        if (!threads_.empty()) shutdown();
    }

private:
    // An exception escaping a handler (a library throwing from inside a
    // composed operation) unwinds out of run(): the operation and the
    // connection coroutine it belonged to are destroyed on the way, closing
    // that connection. The context itself stays usable, so it runs on.
    static void runContext(asio::io_context& ctx) {
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (const std::exception& e) {
                logf("desktop proxy connection failed: {}", e.what());
            } catch (...) {
                logf("desktop proxy connection failed: unknown error");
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

    bool stopping() {
        std::lock_guard lock(registry_->mu);
        return registry_->stopping;
    }

    awaitable<void> acceptLoop() {
        auto backoff = std::chrono::milliseconds(5);
        for (;;) {
            // Each connection lives on one context (one thread), round robin:
            // no strands and no cross-thread hand-offs per operation.
            auto& ctx = *contexts_[nextContext_++ % contexts_.size()];
            auto [ec, socket] = co_await acceptor_.async_accept(ctx, tuple());
            if (ec) {
                if (stopping()) co_return;
                if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                    ec == asio::error::connection_aborted) {
                    // Temporary: wait and accept again, as busy servers do.
                    asio::steady_timer timer(*contexts_[0], backoff);
                    co_await timer.async_wait(tuple());
                    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                    continue;
                }
                logf("desktop proxy stopped unexpectedly: {}", ec.message());
                co_return;
            }
            backoff = std::chrono::milliseconds(5);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), [](std::exception_ptr error) {
                if (!error) return;
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    logf("desktop proxy connection failed: {}", e.what());
                } catch (...) {
                    logf("desktop proxy connection failed: unknown error");
                }
            });
        }
    }

    // --- one client connection -------------------------------------------

    struct Connection {
        beast::tcp_stream client;
        beast::flat_buffer clientBuffer;
        std::unique_ptr<platform::UpstreamStream> upstream;
        std::string upstreamKey;
        beast::flat_buffer upstreamBuffer;
        std::shared_ptr<SessionState> state;
        std::chrono::milliseconds idleTimeout;
        // Body chunks pass through here; allocated on the first body, once
        // per connection, so a connection that only idles stays small.
        std::vector<char> relayBuffer;

        // Pages read for the markup land here. Used as plain storage: its
        // size only grows (the page's own length is counted apart), so the
        // bytes are zeroed once and kept for the connection's next page (a
        // fresh buffer per page grows past the allocator's mmap threshold
        // and pays page faults each time).
        std::string page;

        std::vector<char>& relay() {
            if (relayBuffer.empty()) relayBuffer.resize(kRelayBufferSize);
            return relayBuffer;
        }

        void dropUpstream() {
            if (upstream) upstream->close();
            upstream.reset();
            state->upstream = nullptr;
            upstreamBuffer.clear(); // keeps its capacity
            upstreamKey.clear();
        }
    };

    // The client's side of a relay may stall for the idle time per read or
    // write; the upstream's side has no limit of the proxy's own (a site
    // may hold a long poll open).
    static void armClient(beast::tcp_stream& s, std::chrono::milliseconds idle) { s.expires_after(idle); }
    static void armClient(platform::UpstreamStream&, std::chrono::milliseconds) {}
    static void disarmClient(beast::tcp_stream& s) { s.expires_never(); }
    static void disarmClient(platform::UpstreamStream&) {}

    bool setIdle(SessionState& s, bool idle) {
        std::lock_guard lock(registry_->mu);
        s.idle = idle;
        return !registry_->stopping;
    }

    awaitable<void> serve(tcp::socket socket) {
        auto state = std::make_shared<SessionState>();
        state->executor = socket.get_executor();
        Registration registration(registry_, state);
        if (!registration) co_return;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        Connection conn{beast::tcp_stream(std::move(socket)), {}, nullptr, {}, {}, state, limits_.idleTimeout};
        {
            std::lock_guard lock(registry_->mu);
            state->client = &conn.client;
        }
        // Beast reads at most the free capacity of these buffers (512 bytes
        // when empty): room for a whole request header up front, and for
        // whole body chunks once a site answers.
        conn.clientBuffer.reserve(kClientBufferSize);

        for (bool first = true;; first = false) {
            if (!setIdle(*state, true)) break;
            if (!first && conn.clientBuffer.size() == 0) {
                // Between requests: wait for the next one's first byte.
                conn.client.expires_after(limits_.idleTimeout);
                auto [ec, n] = co_await conn.client.async_read_some(conn.clientBuffer.prepare(kClientBufferSize), tuple());
                if (ec) break;
                conn.clientBuffer.commit(n);
            }
            http::request_parser<http::buffer_body> parser;
            parser.body_limit(boost::none);
            conn.client.expires_after(limits_.headerTimeout);
            auto [ec, n] = co_await readHeaderWithin(conn.client, conn.clientBuffer, parser, limits_.requestHeaderLimit);
            conn.client.expires_never();
            setIdle(*state, false);
            if (ec == http::error::header_limit) {
                co_await replyAndClose(conn, http::status::request_header_fields_too_large,
                                       "Request header fields too large.");
                break;
            }
            if (ec) break;
            const bool keep = co_await handle(conn, parser);
            if (!keep) break;
        }

        conn.dropUpstream();
        conn.client.socket().shutdown(tcp::socket::shutdown_both, ignored);
        conn.client.close();
    }

    // Reads a request body (for local answers and captures) until its end
    // or until more than `limit` bytes were read; `complete` tells which.
    struct BodyRead {
        std::string bytes;
        bool complete = false;
    };
    static awaitable<Result<BodyRead>> readBody(Connection& conn, http::request_parser<http::buffer_body>& p,
                                                size_t limit) {
        BodyRead out;
        auto& buf = conn.relay();
        while (!p.is_done()) {
            if (out.bytes.size() > limit) co_return out;
            p.get().body().data = buf.data();
            p.get().body().size = buf.size();
            armClient(conn.client, conn.idleTimeout);
            auto [ec, n] = co_await http::async_read(conn.client, conn.clientBuffer, p, tuple());
            disarmClient(conn.client);
            if (ec && ec != http::error::need_buffer) co_return fail(ec.message());
            out.bytes.append(buf.data(), buf.size() - p.get().body().size);
        }
        out.complete = true;
        co_return out;
    }

    // A complete local answer. The connection stays usable only when the
    // request's own body was read to its end.
    awaitable<bool> reply(Connection& conn, const http::request_parser<http::buffer_body>& p,
                          http::response<http::string_body> res) {
        const bool keep = p.get().keep_alive() && p.is_done() && !stopping();
        res.version(11);
        res.keep_alive(keep);
        res.prepare_payload();
        armClient(conn.client, conn.idleTimeout);
        auto [ec, n] = co_await http::async_write(conn.client, res, tuple());
        disarmClient(conn.client);
        co_return !ec && keep;
    }

    static http::response<http::string_body> textResponse(http::status status, std::string_view text) {
        http::response<http::string_body> res{status, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = std::string(text) + "\n";
        return res;
    }

    awaitable<bool> replyText(Connection& conn, const http::request_parser<http::buffer_body>& p, http::status status,
                              std::string_view text) {
        co_return co_await reply(conn, p, textResponse(status, text));
    }

    // For a request that could not even be read whole (its header too
    // large): answer, then close, as what follows on the connection cannot
    // be told apart from the rest of that request.
    awaitable<void> replyAndClose(Connection& conn, http::status status, std::string_view text) {
        auto res = textResponse(status, text);
        res.keep_alive(false);
        res.prepare_payload();
        armClient(conn.client, conn.idleTimeout);
        auto [ec, n] = co_await http::async_write(conn.client, res, tuple());
        if (ec) co_return;
        // Closing with the rest of the request unread would reset the
        // connection, and the client might lose the answer with it: stop
        // sending, then drain for a moment (a bounded lingering close).
        boost::system::error_code ignored;
        conn.client.socket().shutdown(tcp::socket::shutdown_send, ignored);
        conn.client.expires_after(kLingerTime);
        auto& buf = conn.relay();
        for (size_t drained = 0; drained < kLingerBytes;) {
            auto [rec, rn] = co_await conn.client.async_read_some(asio::buffer(buf), tuple());
            if (rec) break;
            drained += rn;
        }
        disarmClient(conn.client);
    }

    bool hasAccessCookie(const http::fields& fields) const {
        bool ok = false;
        for (const net::Cookie& c : net::parseRequestCookies(fieldValues(fields, "Cookie"))) {
            if (c.name == kProxyAccessCookieName) ok = constantTimeEquals(c.value, secret_) || ok;
        }
        return ok;
    }

    // Runs blocking work (settings and credential files, the Secret
    // Service) on the proxy's one worker thread and resumes the request on
    // its own context when done; the I/O threads never block on them.
    template <typename F, typename R = std::invoke_result_t<F>>
    awaitable<R> runBlocking(F work) {
        // Not a coroutine itself, and the work reaches the coroutine below
        // behind a shared pointer: g++ 12 mishandles coroutine parameters of
        // lambda type (a capture is freed twice).
        auto job = std::make_shared<std::function<R()>>(std::move(work));
        return asio::co_spawn(blocking_, callOnce<R>(std::move(job)), asio::use_awaitable);
    }
    template <typename R>
    static awaitable<R> callOnce(std::shared_ptr<std::function<R()>> job) {
        co_return (*job)();
    }

    awaitable<bool> bootstrap(Connection& conn, http::request_parser<http::buffer_body>& p, const TargetParts& t) {
        const net::QueryPairs q = net::parseQuery(t.query);
        const std::string token = q.first("token").value_or("");
        const bool valid = constantTimeEquals(token, bootstrapToken_) && !bootstrapUsed_.exchange(true);
        if (!valid) co_return co_await replyText(conn, p, http::status::forbidden, "Forbidden.");
        http::response<http::string_body> res{http::status::see_other, 11};
        // sanitizeLocalReturnPath never returns a control character.
        res.set(http::field::location, sanitizeLocalReturnPath(q.first("next").value_or("/")));
        res.set(http::field::set_cookie,
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kProxyAccessCookieName, secret_));
        res.set(http::field::cache_control, "no-store");
        co_return co_await reply(conn, p, std::move(res));
    }

    awaitable<bool> handle(Connection& conn, http::request_parser<http::buffer_body>& p) {
        auto& req = p.get();
        ForwardPlan plan;
        plan.target = splitTarget(req.target());

        // Only the client's own web view and requests may use the proxy: the
        // right Host (no DNS rebinding) and the per-launch access cookie.
        if (!equalFoldAscii(req[http::field::host], address_)) {
            co_return co_await replyText(conn, p, http::status::forbidden,
                                         "Forbidden: this proxy only answers requests for its own address.");
        }
        if (plan.target.path == kProxyBootstrapPath) co_return co_await bootstrap(conn, p, plan.target);
        if (!hasAccessCookie(req)) {
            co_return co_await replyText(conn, p, http::status::forbidden,
                                         "Forbidden: this proxy only serves the Morvia Community app.");
        }
        // Another local page (any port of 127.0.0.1 is the same site, so the
        // access cookie goes along) must not act through the proxy.
        const auto origins = fieldValues(req, "Origin");
        if (origins.size() > 1 ||
            (origins.size() == 1 &&
             decideRequestOrigin(origins[0], origin_, "").kind == OriginDecision::Kind::refuse)) {
            co_return co_await replyText(conn, p, http::status::forbidden,
                                         "Forbidden: requests from other origins are not served.");
        }

        // 1. Local routes.
        if (plan.target.path == kTenantChooserPath) {
            auto body = co_await readBody(conn, p, kLocalBodyLimit);
            if (!body) co_return false;
            if (!body->complete) {
                co_return co_await replyText(conn, p, http::status::payload_too_large, "Request body too large.");
            }
            LocalRequest local{std::string(req.method_string()), std::string(req.target()),
                               std::string(req[http::field::content_type]), std::move(body->bytes)};
            // The chooser writes the settings file.
            // Named, not a temporary of the co_await expression: g++ 12
            // destroys such temporaries' captures twice.
            auto route = [this, local = std::move(local)] { return handleLocalDesktopRoute(controller_, local); };
            auto answer = co_await runBlocking(std::move(route));
            if (answer) {
                http::response<http::string_body> res{static_cast<http::status>(answer->status), 11};
                for (const auto& [k, v] : answer->headers) {
                    if (!hasControlCharacter(v)) res.insert(k, v);
                }
                res.body() = std::move(answer->body);
                co_return co_await reply(conn, p, std::move(res));
            }
        }

        // 2. No community chosen yet (hosted mode): everything goes to the chooser.
        const bool local = shouldUseLocalDesktopServer();
        if (!local && !controller_.isTenantConfigured()) {
            http::response<http::string_body> res{http::status::see_other, 11};
            // queryEscape leaves no control character.
            res.set(http::field::location,
                    std::string(kTenantChooserPath) + "?return_to=" + net::queryEscape(req.target()));
            res.set(http::field::content_type, "text/html; charset=utf-8");
            co_return co_await reply(conn, p, std::move(res));
        }

        // 3-4. The upstream, afresh for this request, and the community it
        // belongs to: answers are stored under that community even when the
        // user switches while the request is under way.
        plan.slug = controller_.currentTenantSlug();
        std::string upstreamText;
        if (local) {
            upstreamText = std::string(trimSpace(startUpstream_));
        } else {
            auto hosted = hostedDesktopAppURLForTenant(plan.slug);
            if (!hosted) {
                logf("desktop proxy upstream resolution failed: {}", hosted.error());
                co_return co_await replyText(conn, p, http::status::internal_server_error, kProxyErrorBody);
            }
            upstreamText = *hosted;
        }
        auto upstreamURL = net::parseURL(upstreamText);
        if (!upstreamURL) {
            logf("desktop proxy upstream parse failed: {}", upstreamURL.error());
            co_return co_await replyText(conn, p, http::status::internal_server_error, kProxyErrorBody);
        }
        plan.upstreamURL = std::move(*upstreamURL);
        auto endpoint = net::endpointOf(plan.upstreamURL);
        if (!endpoint) co_return co_await failForward(conn, p, endpoint.error());
        plan.endpoint = std::move(*endpoint);

        // 5. Sign-in capture: a login form's body is read ahead and
        // forwarded byte for byte; one larger than the limit goes on
        // uncaptured.
        if (isLoginSubmission(req.method_string(), plan.target.path, !p.is_done())) {
            const auto announced = p.content_length();
            if (announced && *announced > limits_.loginFormLimit) {
                logf("desktop login capture failed: the sign-in form is larger than {} bytes", limits_.loginFormLimit);
            } else {
                co_await sendContinueIfExpected(conn, req);
                auto body = co_await readBody(conn, p, limits_.loginFormLimit);
                if (!body) {
                    logf("desktop login capture failed: {}", body.error());
                    co_return false;
                }
                plan.bodyComplete = body->complete;
                if (!body->complete || body->bytes.size() > limits_.loginFormLimit) {
                    logf("desktop login capture failed: the sign-in form is larger than {} bytes",
                         limits_.loginFormLimit);
                } else if (auto got = captureLoginSubmission(body->bytes); !got) {
                    logf("desktop login capture failed: {}", got.error());
                } else {
                    plan.captured = std::move(*got);
                }
                plan.bodyRead = std::move(body->bytes);
            }
        }

        // 6. Forward.
        co_return co_await forward(conn, p, plan);
    }

    // A client that sent "Expect: 100-continue" waits for this before it
    // sends the body the proxy is about to read.
    awaitable<void> sendContinueIfExpected(Connection& conn, http::request<http::buffer_body>& req) {
        if (!equalFoldAscii(req[http::field::expect], "100-continue")) co_return;
        req.erase(http::field::expect);
        static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
        armClient(conn.client, conn.idleTimeout);
        co_await asio::async_write(conn.client, asio::buffer(line), tuple());
        disarmClient(conn.client);
    }

    // Copies a message body from `in` to `out` through a fixed buffer, so a
    // body of any size uses bounded memory. `prefix` (bytes of the body the
    // parser already delivered) goes out first.
    template <bool isRequest, typename In, typename Out>
    static awaitable<boost::system::error_code> relayBody(In& in, beast::flat_buffer& inBuffer,
                                                          http::parser<isRequest, http::buffer_body>& p, Out& out,
                                                          http::serializer<isRequest, http::buffer_body>& sr,
                                                          std::vector<char>& buf, std::chrono::milliseconds idle,
                                                          std::string_view prefix = {}) {
        if (!prefix.empty()) {
            p.get().body().data = const_cast<char*>(prefix.data());
            p.get().body().size = prefix.size();
            p.get().body().more = !p.is_done();
            armClient(out, idle);
            auto [wec, wn] = co_await http::async_write(out, sr, tuple());
            disarmClient(out);
            if (wec && wec != http::error::need_buffer) co_return wec;
            if (p.is_done() && sr.is_done()) co_return boost::system::error_code{};
        }
        do {
            if (!p.is_done()) {
                p.get().body().data = buf.data();
                p.get().body().size = buf.size();
                armClient(in, idle);
                // One read step, not a full buffer: what arrived goes on at
                // once (a stream of events must not wait for 64 KiB).
                auto [ec, n] = co_await http::async_read_some(in, inBuffer, p, tuple());
                disarmClient(in);
                if (ec && ec != http::error::need_buffer) co_return ec;
                p.get().body().size = buf.size() - p.get().body().size;
                // A step may bring only framing (a chunk's size line, the
                // last chunk). No bytes must be passed as no buffer at all:
                // an empty one would go out as a chunk of size 0, which
                // ends a chunked body early.
                p.get().body().data = p.get().body().size ? buf.data() : nullptr;
                p.get().body().more = !p.is_done();
                if (!p.get().body().data && !p.is_done() && !sr.is_header_done()) {
                    // Only framing so far: the header goes out alone now
                    // rather than wait for the site's first body byte.
                    armClient(out, idle);
                    auto [hec, hn] = co_await http::async_write_header(out, sr, tuple());
                    disarmClient(out);
                    if (hec) co_return hec;
                    continue;
                }
            } else {
                p.get().body().data = nullptr;
                p.get().body().size = 0;
                p.get().body().more = false;
            }
            armClient(out, idle);
            auto [wec, wn] = co_await http::async_write(out, sr, tuple());
            disarmClient(out);
            if (wec && wec != http::error::need_buffer) co_return wec;
        } while (!p.is_done() || !sr.is_done());
        co_return boost::system::error_code{};
    }

    awaitable<Result<platform::UpstreamStream*>> upstreamFor(Connection& conn, const net::Endpoint& ep,
                                                             bool fresh) {
        if (fresh || !conn.upstream || !conn.upstream->isOpen() || conn.upstreamKey != ep.key()) {
            conn.dropUpstream();
            const auto deadline = std::chrono::steady_clock::now() + limits_.connectTimeout;
            auto stream =
                co_await platform::connectUpstream(conn.state->executor, ep.scheme, ep.host, ep.port, deadline);
            if (!stream) co_return fail(stream.error());
            conn.upstream = std::move(*stream);
            conn.upstreamKey = ep.key();
            if (conn.upstreamBuffer.capacity() < kRelayBufferSize) conn.upstreamBuffer.reserve(kRelayBufferSize);
            std::lock_guard lock(registry_->mu);
            conn.state->upstream = conn.upstream.get();
        }
        co_return conn.upstream.get();
    }

    awaitable<bool> failForward(Connection& conn, http::request_parser<http::buffer_body>& p, const Error& error) {
        logf("desktop proxy error: {}", error);
        conn.dropUpstream();
        co_return co_await replyText(conn, p, http::status::bad_gateway, kProxyErrorBody);
    }

    // Outgoing-request step: the request as it leaves for the site.
    // Returns the protocol the client asks to switch to ("" for none).
    std::string prepareUpstreamRequest(http::request<http::buffer_body>& req, const ForwardPlan& plan) {
        const std::string upgrade = stripHopByHop(req);
        req.target(upstreamTarget(plan.upstreamURL, plan.target));
        req.version(11);
        req.set(http::field::host, plan.endpoint.hostHeader);
        req.set("X-Pellmar-Desktop", "1"); // set() replaces every earlier instance
        req.erase(http::field::accept_encoding);
        // Pages are on the proxy's origin; the site must see its own, or it
        // takes every write and WebSocket for a cross-origin request.
        const std::string siteOrigin = originOf(plan.endpoint);
        if (req.find(http::field::origin) != req.end()) setSafe(req, http::field::origin, siteOrigin);
        if (auto it = req.find(http::field::referer); it != req.end()) {
            if (auto moved = rewriteRequestReferer(it->value(), origin_, siteOrigin)) {
                if (!setSafe(req, http::field::referer, *moved)) req.erase(http::field::referer);
            }
        }
        {
            std::vector<std::string> cookies =
                net::removeRequestCookie(fieldValues(req, "Cookie"), kProxyAccessCookieName);
            if (auto withSession = controller_.applySavedSessionCookie(cookies, plan.slug)) cookies = {*withSession};
            req.erase(http::field::cookie);
            for (const auto& line : cookies) {
                if (!hasControlCharacter(line)) req.insert(http::field::cookie, line);
            }
        }
        {
            std::string forwarded;
            for (const auto& v : fieldValues(req, "X-Forwarded-For")) {
                forwarded += forwarded.empty() ? v : ", " + v;
            }
            forwarded += forwarded.empty() ? "127.0.0.1" : ", 127.0.0.1";
            if (!setSafe(req, "X-Forwarded-For", forwarded)) req.set("X-Forwarded-For", "127.0.0.1");
        }
        if (!upgrade.empty()) {
            req.set(http::field::connection, "Upgrade");
            setSafe(req, http::field::upgrade, upgrade);
        }
        return upgrade;
    }

    using ResponseParser = http::response_parser<http::buffer_body>;

    // Sends the request and reads the header of the final answer. A reused
    // connection the site closed meanwhile is replaced once, and only when
    // sending again cannot act twice: an idempotent method, no body, and no
    // byte of an answer seen.
    awaitable<Result<std::unique_ptr<ResponseParser>>> exchange(Connection& conn,
                                                               http::request_parser<http::buffer_body>& p,
                                                               const ForwardPlan& plan, bool upgrade) {
        auto& req = p.get();
        const bool hasBody = plan.bodyRead.has_value() || !p.is_done();
        const bool retryable = !hasBody && isIdempotentMethod(req.method_string());
        const bool isHead = req.method() == http::verb::head;
        for (int attempt = 0;; ++attempt) {
            const bool reused = attempt == 0 && conn.upstream && conn.upstream->isOpen() &&
                                conn.upstreamKey == plan.endpoint.key();
            auto up = co_await upstreamFor(conn, plan.endpoint, attempt > 0);
            if (!up) co_return fail(up.error());
            boost::system::error_code ec;
            if (plan.bodyRead && plan.bodyComplete) {
                http::request<http::string_body> whole{req.base(), *plan.bodyRead};
                whole.content_length(plan.bodyRead->size());
                std::tie(ec, std::ignore) = co_await http::async_write(**up, whole, tuple());
            } else {
                http::serializer<true, http::buffer_body> sr{req};
                std::tie(ec, std::ignore) = co_await http::async_write_header(**up, sr, tuple());
                if (!ec && hasBody) {
                    ec = co_await relayBody(conn.client, conn.clientBuffer, p, **up, sr, conn.relay(),
                                            limits_.idleTimeout,
                                            plan.bodyRead ? std::string_view(*plan.bodyRead) : std::string_view());
                }
            }
            size_t answerBytes = 0;
            std::unique_ptr<ResponseParser> parser;
            if (!ec) {
                // Interim answers (100 Continue, 103 Early Hints, ...) are
                // read and dropped; 101 ends the exchange only when the
                // client asked to switch protocols.
                for (;;) {
                    parser = std::make_unique<ResponseParser>();
                    parser->body_limit(boost::none);
                    if (isHead) parser->skip(true);
                    size_t n = 0;
                    std::tie(ec, n) =
                        co_await readHeaderWithin(**up, conn.upstreamBuffer, *parser, limits_.responseHeaderLimit);
                    answerBytes += n + conn.upstreamBuffer.size();
                    if (ec) break;
                    const unsigned status = parser->get().result_int();
                    if (status < 100 || status >= 200) break;
                    if (status == 101) {
                        if (upgrade) break;
                        co_return fail("the site switched protocols without being asked");
                    }
                }
            }
            if (!ec) co_return std::move(parser);
            if (ec == http::error::header_limit) {
                co_return fail(fmt::format("the answer's header is larger than {} bytes", limits_.responseHeaderLimit));
            }
            if (!(reused && retryable && answerBytes == 0)) co_return fail(ec.message());
            conn.dropUpstream();
        }
    }

    // Response step hooks that need no I/O of the connection: session and
    // sign-in capture, redirect rewriting.
    awaitable<void> applyResponseHooks(http::response<http::buffer_body>& res, const ForwardPlan& plan) {
        const std::vector<std::string> setCookies = fieldValues(res, "Set-Cookie");
        bool setsSession = false;
        for (const net::Cookie& c : net::parseSetCookies(setCookies)) {
            if (c.name != kSessionCookieName) continue;
            // Only the first one counts (as in captureSessionFromResponse).
            const bool same = std::string_view(trimSpace(c.value)) == controller_.savedSessionFor(plan.slug);
            setsSession = !same;
            if (same) controller_.requestPresencePing();
            break;
        }
        if (setsSession) {
            // A new session is stored before the answer reaches the web view,
            // so the page's next request already carries it.
            auto store = [this, setCookies, slug = plan.slug] {
                controller_.captureSessionFromResponse(setCookies, slug);
                return 0;
            };
            co_await runBlocking(std::move(store));
        }
        if (plan.captured && !responseSessionCookie(setCookies).empty()) {
            // Not waited for: the Secret Service may take its time, and
            // nothing of the answer depends on it.
            asio::post(blocking_, [this, slug = plan.slug, captured = *plan.captured] {
                if (auto st = saveStoredLoginCredentialsFor(controller_, slug, captured.Identifier, captured.Password);
                    !st) {
                    logf("desktop credential save failed: {}", st.error());
                }
            });
        }
        if (auto it = res.find(http::field::location); it != res.end()) {
            if (auto moved = rewriteProxyRedirect(it->value(), plan.endpoint.hostHeader, address_)) {
                setSafe(res, http::field::location, *moved);
            }
        }
    }

    awaitable<bool> forward(Connection& conn, http::request_parser<http::buffer_body>& p, const ForwardPlan& plan) {
        auto& req = p.get();
        const bool isHead = req.method() == http::verb::head;
        const bool clientKeepAlive = req.keep_alive();
        const std::string upgrade = prepareUpstreamRequest(req, plan);
        const bool streamsBody = !p.is_done() && !(plan.bodyRead && plan.bodyComplete);
        if (streamsBody) {
            if (auto length = p.content_length()) req.content_length(*length);
            else req.chunked(true);
            if (!plan.bodyRead) co_await sendContinueIfExpected(conn, req);
        }

        auto answer = co_await exchange(conn, p, plan, !upgrade.empty());
        if (!answer) co_return co_await failForward(conn, p, answer.error());
        auto& rp = **answer;
        auto& res = rp.get();

        co_await applyResponseHooks(res, plan);
        const int status = static_cast<int>(res.result_int());
        const std::string responseUpgrade = stripHopByHop(res);
        const bool upstreamKeepAlive = rp.keep_alive();

        if (status == 101) co_return co_await tunnel(conn, rp, responseUpgrade);

        const bool keep = clientKeepAlive && !stopping() && p.is_done();
        const bool noBody = rp.is_done() || isHead || status == 204 || status == 304;
        if (noBody) co_return co_await sendHeadOnly(conn, rp, keep, upstreamKeepAlive);

        const MarkupCandidate candidate{status, res[http::field::content_type], res[http::field::content_encoding],
                                        res[http::field::content_disposition],
                                        res.find(http::field::content_range) != res.end()};
        if (markupMayBeInjected(candidate)) {
            co_return co_await sendInjectedPage(conn, rp, keep, upstreamKeepAlive);
        }
        co_return co_await sendStreamed(conn, rp, keep, upstreamKeepAlive, {});
    }

    awaitable<bool> sendHeadOnly(Connection& conn, ResponseParser& rp, bool keep, bool upstreamKeepAlive) {
        http::response<http::empty_body> head{std::move(rp.get().base())};
        head.version(11);
        head.keep_alive(keep);
        http::serializer<false, http::empty_body> sr{head};
        armClient(conn.client, conn.idleTimeout);
        auto [ec, n] = co_await http::async_write_header(conn.client, sr, tuple());
        disarmClient(conn.client);
        if (!(upstreamKeepAlive && rp.is_done())) conn.dropUpstream();
        co_return !ec && keep;
    }

    // The body streams through; `prefix` is what was already read of it.
    awaitable<bool> sendStreamed(Connection& conn, ResponseParser& rp, bool keep, bool upstreamKeepAlive,
                                 std::string_view prefix) {
        auto& res = rp.get();
        res.version(11);
        res.keep_alive(keep);
        if (auto length = rp.content_length()) res.content_length(*length);
        else res.chunked(true);
        http::serializer<false, http::buffer_body> sr{res};
        // When body bytes are already at hand, the header goes out with the
        // first of them in one write (one segment for a small answer);
        // otherwise it goes alone now, so the page sees the answer begin
        // even when the site is slow to send the body.
        if (prefix.empty() && conn.upstreamBuffer.size() == 0 && !rp.is_done()) {
            armClient(conn.client, conn.idleTimeout);
            auto [hec, hn] = co_await http::async_write_header(conn.client, sr, tuple());
            disarmClient(conn.client);
            if (hec) {
                conn.dropUpstream();
                co_return false;
            }
        }
        const auto ec = co_await relayBody(*conn.upstream, conn.upstreamBuffer, rp, conn.client, sr, conn.relay(),
                                           conn.idleTimeout, prefix);
        if (ec || !upstreamKeepAlive) conn.dropUpstream();
        co_return !ec && keep;
    }

    // An HTML page is read whole (up to the markup limit), given the
    // desktop markup and sent with its new length. A larger page streams
    // through as the site sent it.
    awaitable<bool> sendInjectedPage(Connection& conn, ResponseParser& rp, bool keep, bool upstreamKeepAlive) {
        auto& res = rp.get();
        const size_t limit = limits_.markupBodyLimit;
        if (auto announced = rp.content_length(); announced && *announced > limit) {
            logf("desktop proxy shell markup skipped: the page is larger than {} bytes", limit);
            co_return co_await sendStreamed(conn, rp, keep, upstreamKeepAlive, {});
        }
        // Read straight into the connection's page storage, grown as bytes
        // arrive (never sized from what the site announces) and kept for
        // the next page, so a page costs no allocation and no copy here.
        std::string& storage = conn.page;
        size_t used = 0;
        // However this ends, a connection keeps at most 1 MiB for its next page.
        struct KeepBounded {
            std::string& storage;
            ~KeepBounded() {
                if (storage.size() > kKeptPageCapacity) std::string().swap(storage);
            }
        } keepBounded{storage};
        while (!rp.is_done()) {
            if (storage.size() - used < kPageReadStep) {
                storage.resize(std::min(std::max(storage.size() * 2, used + kPageReadStep), limit + kPageReadStep));
            }
            res.body().data = storage.data() + used;
            res.body().size = storage.size() - used;
            auto [ec, n] = co_await http::async_read(*conn.upstream, conn.upstreamBuffer, rp, tuple());
            if (ec && ec != http::error::need_buffer) {
                // Nothing was sent yet; the page cannot be completed.
                logf("desktop proxy shell markup injection failed: {}", ec.message());
                conn.dropUpstream();
                co_return false;
            }
            used = storage.size() - res.body().size;
            if (used > limit) {
                // What was read goes first, the rest streams behind it.
                logf("desktop proxy shell markup skipped: the page is larger than {} bytes", limit);
                co_return co_await sendStreamed(conn, rp, keep, upstreamKeepAlive, std::string_view(storage.data(), used));
            }
        }
        http::response<PiecesBody> page{std::move(res.base())};
        size_t length = 0;
        const auto pieces = desktopShellMarkupPieces(std::string_view(storage.data(), used));
        for (size_t i = 0; i < pieces.size(); ++i) {
            page.body()[i] = asio::buffer(pieces[i].data(), pieces[i].size());
            length += pieces[i].size();
        }
        // Validators of the site's bytes no longer describe these.
        if (auto it = page.find(http::field::etag); it != page.end()) {
            const std::string weak = weakenEntityTag(it->value());
            if (!setSafe(page, http::field::etag, weak)) page.erase(http::field::etag);
        }
        page.erase(http::field::content_md5);
        page.erase("Digest");
        page.erase("Repr-Digest");
        page.erase("Content-Digest");
        page.version(11);
        page.keep_alive(keep);
        page.content_length(length);
        if (!upstreamKeepAlive) conn.dropUpstream();
        armClient(conn.client, conn.idleTimeout);
        auto [ec, n] = co_await http::async_write(conn.client, page, tuple());
        disarmClient(conn.client);
        co_return !ec && keep;
    }

    // After "101 Switching Protocols": bytes flow both ways until either
    // side closes; then both connections end. No time limit: a WebSocket
    // may stay quiet for as long as the page likes.
    awaitable<bool> tunnel(Connection& conn, ResponseParser& rp, const std::string& protocol) {
        auto& res = rp.get();
        http::response<http::empty_body> head{std::move(res.base())};
        head.set(http::field::connection, "Upgrade");
        if (!protocol.empty()) setSafe(head, http::field::upgrade, protocol);
        http::serializer<false, http::empty_body> sr{head};
        auto [ec, n] = co_await http::async_write_header(conn.client, sr, tuple());
        if (ec) {
            conn.dropUpstream();
            co_return false;
        }
        conn.client.expires_never();
        using namespace asio::experimental::awaitable_operators;
        auto* upstream = conn.upstream.get();
        co_await (pipe(conn.client, conn.clientBuffer, *upstream, conn) &&
                  pipe(*upstream, conn.upstreamBuffer, conn.client, conn));
        conn.dropUpstream();
        co_return false;
    }

    template <typename From, typename To>
    static awaitable<void> pipe(From& from, beast::flat_buffer& leftover, To& to, Connection& conn) {
        if (leftover.size() > 0) {
            auto [ec, n] = co_await asio::async_write(to, leftover.data(), tuple());
            leftover.consume(leftover.size());
            if (ec) {
                closeBoth(conn);
                co_return;
            }
        }
        std::vector<char> buf(kRelayBufferSize);
        for (;;) {
            auto [rec, rn] = co_await from.async_read_some(asio::buffer(buf), tuple());
            if (rec) break;
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), rn), tuple());
            if (wec) break;
        }
        // One side ended: end the other too, so its pipe stops reading.
        closeBoth(conn);
    }

    static void closeBoth(Connection& conn) {
        boost::system::error_code ec;
        conn.client.socket().shutdown(tcp::socket::shutdown_both, ec);
        conn.client.socket().close(ec);
        if (conn.upstream) conn.upstream->close();
    }

    appController& controller_;
    const std::string startUpstream_;
    const std::string secret_;
    const std::string bootstrapToken_;
    const ProxyLimits limits_;
    std::atomic<bool> bootstrapUsed_{false};
    std::string address_;
    std::string origin_; // "http://127.0.0.1:PORT", as pages in the web view send it

    // One I/O thread per two cores, one to four: the proxy shares the
    // machine with the web engine and, locally, with the site itself; on
    // two cores a second I/O thread only adds switches (its tail latency
    // under load was twice that of one thread, at the same throughput).
    static std::vector<std::unique_ptr<asio::io_context>> makeContexts() {
        const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }

    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
    // File writes and Secret Service calls of the request road, one at a
    // time and in order. Joined by shutdown after the I/O threads.
    asio::thread_pool blocking_{1};
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    tcp::acceptor acceptor_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    size_t nextContext_ = 0;
};

} // namespace

Result<DesktopProxyHandle> startDesktopProxy(appController& controller, std::string_view upstream,
                                             const ProxyLimits& limits) {
    auto secret = platform::secureRandomBytes(16);
    auto token = platform::secureRandomBytes(16);
    if (!secret || !token) return failWrap("could not start local desktop proxy", secret ? token.error() : secret.error());
    auto server = std::make_shared<DesktopProxyServer>(controller, std::string(upstream), hexEncode(*secret), hexEncode(*token), limits);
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

} // namespace morvia
