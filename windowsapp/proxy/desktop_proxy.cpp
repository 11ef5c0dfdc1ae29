#include "proxy/desktop_proxy.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "communities/chooser.h"
#include "communities/tenant.h"
#include "core/controller.h"
#include "core/log.h"
#include "core/text.h"
#include "credentials/credential_store.h"
#include "credentials/login_capture.h"
#include "credentials/session_cookie.h"
#include "net/cookies.h"
#include "net/url.h"
#include "platform/random.h"
#include "platform/upstream_stream.h"
#include "proxy/header_rewrite.h"
#include "proxy/shell_markup.h"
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
constexpr size_t kLocalBodyLimit = 1 << 20;
constexpr auto kShutdownGrace = std::chrono::seconds(2);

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

struct TargetParts {
    std::string path;  // escaped
    std::string query; // raw, without "?"
    bool hasQuery = false;
};

TargetParts splitTarget(std::string_view target) {
    TargetParts t;
    const size_t q = target.find('?');
    t.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
        t.hasQuery = true;
        t.query = std::string(target.substr(q + 1));
    }
    return t;
}

// The upstream request target: the upstream's path joined to the request
// path with exactly one "/", and the two queries joined by "&".
std::string upstreamTarget(const net::ParsedURL& upstream, const TargetParts& request) {
    std::string path;
    if (upstream.path.empty()) {
        path = request.path;
    } else {
        const bool a = upstream.path.ends_with('/');
        const bool b = request.path.starts_with('/');
        if (a && b) path = upstream.path + request.path.substr(1);
        else if (!a && !b && !request.path.empty()) path = upstream.path + "/" + request.path;
        else path = upstream.path + request.path;
    }
    if (path.empty()) path = "/";
    std::string query;
    const bool upQuery = upstream.hasQuery && !upstream.query.empty();
    const bool reqQuery = request.hasQuery && !request.query.empty();
    if (upQuery && reqQuery) query = upstream.query + "&" + request.query;
    else if (upQuery) query = upstream.query;
    else if (reqQuery) query = request.query;
    return query.empty() ? path : path + "?" + query;
}

// What shutdown needs to know of one client connection.
struct SessionState {
    asio::any_io_executor executor;
    beast::tcp_stream* client = nullptr;
    platform::UpstreamStream* upstream = nullptr;
    bool idle = true;
};

class DesktopProxyServer : public std::enable_shared_from_this<DesktopProxyServer> {
public:
    DesktopProxyServer(appController& controller, std::string startUpstream, std::string secret,
                       std::string bootstrapToken)
        : controller_(controller), startUpstream_(std::move(startUpstream)), secret_(std::move(secret)),
          bootstrapToken_(std::move(bootstrapToken)), contexts_(makeContexts()), acceptor_(*contexts_[0]) {}

    Status listen() {
        boost::system::error_code ec;
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
        address_ = fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
        return {};
    }

    void start() {
        asio::co_spawn(*contexts_[0], acceptLoop(), asio::detached);
        for (auto& ctx : contexts_) {
            guards_.emplace_back(asio::make_work_guard(*ctx));
            threads_.emplace_back([c = ctx.get()] { c->run(); });
        }
    }

    void shutdown() {
        {
            std::lock_guard lock(mu_);
            if (stopping_ && threads_.empty()) return;
            stopping_ = true;
            for (auto& [id, s] : sessions_) {
                if (s->idle) closeSession(s);
            }
        }
        // Joined below before this object can go away.
        asio::post(*contexts_[0], [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
        });
        {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, kShutdownGrace, [&] { return sessions_.empty(); });
            for (auto& [id, s] : sessions_) closeSession(s);
        }
        // Give the closed sessions a moment to unwind on their strands.
        {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return sessions_.empty(); });
        }
        for (auto& ctx : contexts_) ctx->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    const std::string& address() const { return address_; }

    ~DesktopProxyServer() {
        if (!threads_.empty()) shutdown();
    }

private:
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
            auto [ec, socket] = co_await acceptor_.async_accept(ctx, tuple());
            if (ec) {
                {
                    std::lock_guard lock(mu_);
                    if (stopping_) co_return;
                }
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
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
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
        // Body chunks pass through here; allocated once per connection.
        std::vector<char> relayBuffer = std::vector<char>(kRelayBufferSize);

        void dropUpstream() {
            if (upstream) upstream->close();
            upstream.reset();
            state->upstream = nullptr;
            upstreamBuffer.clear(); // keeps its capacity
            upstreamKey.clear();
        }
    };

    bool setIdle(SessionState& s, bool idle) {
        std::lock_guard lock(mu_);
        s.idle = idle;
        return !stopping_;
    }

    awaitable<void> serve(tcp::socket socket) {
        auto state = std::make_shared<SessionState>();
        state->executor = socket.get_executor();
        uint64_t id = 0;
        {
            std::lock_guard lock(mu_);
            if (stopping_) co_return;
            id = nextId_++;
            sessions_[id] = state;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        Connection conn{beast::tcp_stream(std::move(socket)), {}, nullptr, {}, {}, state};
        state->client = &conn.client;
        // Beast reads at most the free capacity of these buffers (512 bytes
        // when empty), so give them room for whole chunks up front.
        conn.clientBuffer.reserve(kRelayBufferSize);
        conn.upstreamBuffer.reserve(kRelayBufferSize);

        for (;;) {
            if (!setIdle(*state, true)) break;
            http::request_parser<http::buffer_body> parser;
            parser.body_limit(boost::none);
            parser.header_limit(256 * 1024);
            auto [ec, n] = co_await http::async_read_header(conn.client, conn.clientBuffer, parser, tuple());
            setIdle(*state, false);
            if (ec) break;
            const bool keep = co_await handle(conn, parser);
            if (!keep) break;
        }

        conn.dropUpstream();
        conn.client.socket().shutdown(tcp::socket::shutdown_both, ignored);
        conn.client.close();
        {
            std::lock_guard lock(mu_);
            state->client = nullptr;
            sessions_.erase(id);
        }
        cv_.notify_all();
    }

    // Reads the rest of a request body (for local answers and captures).
    static awaitable<Result<std::string>> readWholeBody(Connection& conn, http::request_parser<http::buffer_body>& p,
                                                        size_t limit) {
        std::string body;
        std::array<char, kRelayBufferSize> buf;
        while (!p.is_done()) {
            p.get().body().data = buf.data();
            p.get().body().size = buf.size();
            auto [ec, n] = co_await http::async_read(conn.client, conn.clientBuffer, p, tuple());
            if (ec && ec != http::error::need_buffer) co_return fail(ec.message());
            body.append(buf.data(), buf.size() - p.get().body().size);
            if (body.size() > limit) co_return fail("request body too large");
        }
        co_return body;
    }

    // A complete local answer. The connection stays usable only when the
    // request's own body was read to its end.
    awaitable<bool> reply(Connection& conn, const http::request_parser<http::buffer_body>& p,
                          http::response<http::string_body> res) {
        const bool keep = p.get().keep_alive() && p.is_done() && !stopping();
        res.version(11);
        res.keep_alive(keep);
        res.prepare_payload();
        auto [ec, n] = co_await http::async_write(conn.client, res, tuple());
        co_return !ec && keep;
    }

    awaitable<bool> replyText(Connection& conn, const http::request_parser<http::buffer_body>& p, http::status status,
                              std::string_view text) {
        http::response<http::string_body> res{status, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = std::string(text) + "\n";
        co_return co_await reply(conn, p, std::move(res));
    }

    bool stopping() {
        std::lock_guard lock(mu_);
        return stopping_;
    }

    bool hasAccessCookie(const http::fields& fields) const {
        bool ok = false;
        for (const net::Cookie& c : net::parseRequestCookies(fieldValues(fields, "Cookie"))) {
            if (c.name == kProxyAccessCookieName) ok = constantTimeEquals(c.value, secret_) || ok;
        }
        return ok;
    }

    awaitable<bool> bootstrap(Connection& conn, http::request_parser<http::buffer_body>& p, const TargetParts& t) {
        const net::QueryPairs q = net::parseQuery(t.query);
        const std::string token = q.first("token").value_or("");
        const bool valid = constantTimeEquals(token, bootstrapToken_) && !bootstrapUsed_.exchange(true);
        if (!valid) co_return co_await replyText(conn, p, http::status::forbidden, "Forbidden.");
        http::response<http::string_body> res{http::status::see_other, 11};
        res.set(http::field::location, sanitizeLocalReturnPath(q.first("next").value_or("/")));
        res.set(http::field::set_cookie,
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kProxyAccessCookieName, secret_));
        res.set(http::field::cache_control, "no-store");
        co_return co_await reply(conn, p, std::move(res));
    }

    awaitable<bool> handle(Connection& conn, http::request_parser<http::buffer_body>& p) {
        auto& req = p.get();
        const TargetParts target = splitTarget(req.target());

        // Only the client's own web view and requests may use the proxy: the
        // right Host (no DNS rebinding) and the per-launch access cookie.
        if (!equalFoldAscii(req[http::field::host], address_)) {
            co_return co_await replyText(conn, p, http::status::forbidden,
                                         "Forbidden: this proxy only answers requests for its own address.");
        }
        if (target.path == kProxyBootstrapPath) co_return co_await bootstrap(conn, p, target);
        if (!hasAccessCookie(req)) {
            co_return co_await replyText(conn, p, http::status::forbidden,
                                         "Forbidden: this proxy only serves the Morvia Community app.");
        }

        // 1. Local routes.
        if (target.path == kTenantChooserPath) {
            auto body = co_await readWholeBody(conn, p, kLocalBodyLimit);
            if (!body) co_return co_await replyText(conn, p, http::status::payload_too_large, body.error().message());
            LocalRequest local{std::string(req.method_string()), std::string(req.target()),
                               std::string(req[http::field::content_type]), std::move(*body)};
            if (auto answer = handleLocalDesktopRoute(controller_, local)) {
                http::response<http::string_body> res{static_cast<http::status>(answer->status), 11};
                for (const auto& [k, v] : answer->headers) res.insert(k, v);
                res.body() = std::move(answer->body);
                co_return co_await reply(conn, p, std::move(res));
            }
        }

        // 2. No community chosen yet (hosted mode): everything goes to the chooser.
        const bool local = shouldUseLocalDesktopServer();
        if (!local && !controller_.isTenantConfigured()) {
            http::response<http::string_body> res{http::status::see_other, 11};
            res.set(http::field::location,
                    std::string(kTenantChooserPath) + "?return_to=" + net::queryEscape(req.target()));
            res.set(http::field::content_type, "text/html; charset=utf-8");
            co_return co_await reply(conn, p, std::move(res));
        }

        // 3-4. The upstream, afresh for this request.
        std::string upstreamText;
        if (local) {
            upstreamText = std::string(trimSpace(startUpstream_));
        } else {
            auto hosted = controller_.currentHostedDesktopAppURL();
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

        // 5. Sign-in capture: a login form's body is buffered whole and
        // forwarded byte for byte.
        std::optional<std::string> buffered;
        std::optional<capturedLoginSubmission> captured;
        if (isLoginSubmission(req.method_string(), target.path, !p.is_done())) {
            co_await sendContinueIfExpected(conn, req);
            auto body = co_await readWholeBody(conn, p, std::numeric_limits<size_t>::max());
            if (!body) {
                logf("desktop login capture failed: {}", body.error());
                co_return false;
            }
            auto got = captureLoginSubmission(*body);
            if (!got) logf("desktop login capture failed: {}", got.error());
            else captured = std::move(*got);
            buffered = std::move(*body);
        }

        // 6. Forward.
        co_return co_await forward(conn, p, *upstreamURL, target, std::move(buffered), std::move(captured));
    }

    // A client that sent "Expect: 100-continue" waits for this before it
    // sends the body the proxy is about to read.
    static awaitable<void> sendContinueIfExpected(Connection& conn, http::request<http::buffer_body>& req) {
        if (!equalFoldAscii(req[http::field::expect], "100-continue")) co_return;
        req.erase(http::field::expect);
        static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(conn.client, asio::buffer(line), tuple());
    }

    // Copies a message body from `in` to `out` through a fixed buffer, so a
    // body of any size uses bounded memory.
    template <bool isRequest, typename In, typename Out>
    static awaitable<boost::system::error_code> relayBody(In& in, beast::flat_buffer& inBuffer,
                                                          http::parser<isRequest, http::buffer_body>& p, Out& out,
                                                          http::serializer<isRequest, http::buffer_body>& sr,
                                                          std::vector<char>& buf) {
        do {
            if (!p.is_done()) {
                p.get().body().data = buf.data();
                p.get().body().size = buf.size();
                auto [ec, n] = co_await http::async_read(in, inBuffer, p, tuple());
                if (ec && ec != http::error::need_buffer) co_return ec;
                p.get().body().size = buf.size() - p.get().body().size;
                p.get().body().data = buf.data();
                p.get().body().more = !p.is_done();
            } else {
                p.get().body().data = nullptr;
                p.get().body().size = 0;
                p.get().body().more = false;
            }
            auto [wec, wn] = co_await http::async_write(out, sr, tuple());
            if (wec && wec != http::error::need_buffer) co_return wec;
        } while (!p.is_done() || !sr.is_done());
        co_return boost::system::error_code{};
    }

    awaitable<Result<platform::UpstreamStream*>> upstreamFor(Connection& conn, const net::Endpoint& ep,
                                                             bool fresh) {
        if (fresh || !conn.upstream || !conn.upstream->isOpen() || conn.upstreamKey != ep.key()) {
            conn.dropUpstream();
            auto stream = co_await platform::connectUpstream(conn.state->executor, ep.scheme, ep.host, ep.port);
            if (!stream) co_return fail(stream.error());
            conn.upstream = std::move(*stream);
            conn.upstreamKey = ep.key();
            conn.state->upstream = conn.upstream.get();
        }
        co_return conn.upstream.get();
    }

    awaitable<bool> failForward(Connection& conn, http::request_parser<http::buffer_body>& p, const Error& error) {
        logf("desktop proxy error: {}", error);
        conn.dropUpstream();
        co_return co_await replyText(conn, p, http::status::bad_gateway, kProxyErrorBody);
    }

    awaitable<bool> forward(Connection& conn, http::request_parser<http::buffer_body>& p,
                            const net::ParsedURL& upstreamURL, const TargetParts& target,
                            std::optional<std::string> buffered, std::optional<capturedLoginSubmission> captured) {
        auto endpoint = net::endpointOf(upstreamURL);
        if (!endpoint) co_return co_await failForward(conn, p, endpoint.error());

        // Outgoing request, rewritten in place.
        auto& req = p.get();
        const bool isHead = req.method() == http::verb::head;
        const bool clientKeepAlive = req.keep_alive();
        const std::string upgrade = stripHopByHop(req);
        req.target(upstreamTarget(upstreamURL, target));
        req.version(11);
        req.set(http::field::host, endpoint->hostHeader);
        req.set("X-Pellmar-Desktop", "1"); // set() replaces every earlier instance
        req.erase(http::field::accept_encoding);
        {
            std::vector<std::string> cookies =
                net::removeRequestCookie(fieldValues(req, "Cookie"), kProxyAccessCookieName);
            if (auto withSession = controller_.applySavedSessionCookie(cookies)) cookies = {*withSession};
            req.erase(http::field::cookie);
            for (const auto& line : cookies) req.insert(http::field::cookie, line);
        }
        {
            std::string forwarded;
            for (const auto& v : fieldValues(req, "X-Forwarded-For")) {
                forwarded += forwarded.empty() ? v : ", " + v;
            }
            forwarded += forwarded.empty() ? "127.0.0.1" : ", 127.0.0.1";
            req.set("X-Forwarded-For", forwarded);
        }
        if (!upgrade.empty()) {
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::upgrade, upgrade);
        }
        const bool bodyPending = !p.is_done();
        if (!buffered && bodyPending) {
            if (auto length = p.content_length()) req.content_length(*length);
            else req.chunked(true);
            co_await sendContinueIfExpected(conn, req);
        }

        // Send it. A reused connection the upstream has meanwhile closed is
        // replaced once, when nothing of the request body was consumed.
        const bool reusable = !bodyPending || buffered.has_value();
        std::optional<http::response_parser<http::buffer_body>> parser;
        bool sent = false;
        for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
            const bool reused = conn.upstream && conn.upstreamKey == endpoint->key() && attempt == 0;
            auto up = co_await upstreamFor(conn, *endpoint, attempt > 0);
            if (!up) co_return co_await failForward(conn, p, up.error());
            boost::system::error_code ec;
            if (buffered) {
                http::request<http::string_body> whole{req.base(), *buffered};
                whole.content_length(buffered->size());
                std::tie(ec, std::ignore) = co_await http::async_write(**up, whole, tuple());
            } else {
                http::serializer<true, http::buffer_body> sr{req};
                std::tie(ec, std::ignore) = co_await http::async_write_header(**up, sr, tuple());
                if (!ec && bodyPending) {
                    ec = co_await relayBody(conn.client, conn.clientBuffer, p, **up, sr, conn.relayBuffer);
                }
            }
            if (!ec) {
                parser.emplace();
                parser->body_limit(boost::none);
                if (isHead) parser->skip(true);
                std::tie(ec, std::ignore) =
                    co_await http::async_read_header(**up, conn.upstreamBuffer, *parser, tuple());
            }
            if (!ec) {
                sent = true;
                break;
            }
            if (!(reused && reusable)) co_return co_await failForward(conn, p, Error(ec.message()));
            conn.dropUpstream();
        }
        if (!sent) co_return co_await failForward(conn, p, Error("upstream connection failed"));

        // Response step.
        auto& rp = *parser;
        auto& res = rp.get();
        const std::vector<std::string> setCookies = fieldValues(res, "Set-Cookie");
        const bool gotSession = !responseSessionCookie(setCookies).empty();
        controller_.captureSessionFromResponse(setCookies);
        if (captured && gotSession) {
            if (auto st = saveStoredLoginCredentials(controller_, captured->Identifier, captured->Password); !st) {
                logf("desktop credential save failed: {}", st.error());
            }
        }
        if (auto it = res.find(http::field::location); it != res.end()) {
            if (auto moved = rewriteProxyRedirect(it->value(), endpoint->hostHeader, address_)) {
                res.set(http::field::location, *moved);
            }
        }
        const int status = static_cast<int>(res.result_int());
        const std::string responseUpgrade = stripHopByHop(res);
        const bool upstreamKeepAlive = rp.keep_alive();

        if (status == 101 && !upgrade.empty()) co_return co_await tunnel(conn, rp, responseUpgrade);

        const bool keep = clientKeepAlive && !stopping();
        const bool noBody = rp.is_done() || isHead || status == 204 || status == 304 || (status >= 100 && status < 200);

        if (noBody) {
            http::response<http::empty_body> head{std::move(res.base())};
            head.version(11);
            head.keep_alive(keep);
            http::serializer<false, http::empty_body> sr{head};
            auto [ec, n] = co_await http::async_write_header(conn.client, sr, tuple());
            if (!(upstreamKeepAlive && rp.is_done())) conn.dropUpstream();
            co_return !ec && keep;
        }

        // A body the upstream compressed anyway cannot take the markup.
        const auto encoding = toLowerAscii(trimSpace(res[http::field::content_encoding]));
        if (isHtmlContentType(res[http::field::content_type]) && (encoding.empty() || encoding == "identity")) {
            // The page is read straight into its string, grown as needed.
            std::string body(rp.content_length() ? static_cast<size_t>(*rp.content_length()) + 1 : kRelayBufferSize, '\0');
            size_t used = 0;
            while (!rp.is_done()) {
                if (body.size() - used < 4096) body.resize(body.size() * 2);
                res.body().data = body.data() + used;
                res.body().size = body.size() - used;
                auto [ec, n] = co_await http::async_read(*conn.upstream, conn.upstreamBuffer, rp, tuple());
                if (ec && ec != http::error::need_buffer) {
                    // Nothing was sent yet; the page cannot be completed.
                    logf("desktop proxy shell markup injection failed: {}", ec.message());
                    conn.dropUpstream();
                    co_return false;
                }
                used = body.size() - res.body().size;
            }
            body.resize(used);
            http::response<http::string_body> page{std::move(res.base()), injectDesktopShellMarkup(body)};
            page.version(11);
            page.keep_alive(keep);
            page.content_length(page.body().size());
            if (!upstreamKeepAlive) conn.dropUpstream();
            auto [ec, n] = co_await http::async_write(conn.client, page, tuple());
            co_return !ec && keep;
        }

        // Everything else streams through.
        res.version(11);
        res.keep_alive(keep);
        if (auto length = rp.content_length()) res.content_length(*length);
        else res.chunked(true);
        http::serializer<false, http::buffer_body> sr{res};
        auto [hec, hn] = co_await http::async_write_header(conn.client, sr, tuple());
        if (hec) {
            conn.dropUpstream();
            co_return false;
        }
        const auto ec = co_await relayBody(*conn.upstream, conn.upstreamBuffer, rp, conn.client, sr, conn.relayBuffer);
        if (ec || !upstreamKeepAlive) conn.dropUpstream();
        co_return !ec && keep;
    }

    // After "101 Switching Protocols": bytes flow both ways until either
    // side closes; then both connections end.
    awaitable<bool> tunnel(Connection& conn, http::response_parser<http::buffer_body>& rp,
                           const std::string& protocol) {
        auto& res = rp.get();
        http::response<http::empty_body> head{std::move(res.base())};
        head.set(http::field::connection, "Upgrade");
        if (!protocol.empty()) head.set(http::field::upgrade, protocol);
        http::serializer<false, http::empty_body> sr{head};
        auto [ec, n] = co_await http::async_write_header(conn.client, sr, tuple());
        if (ec) {
            conn.dropUpstream();
            co_return false;
        }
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
    std::atomic<bool> bootstrapUsed_{false};
    std::string address_;

    static std::vector<std::unique_ptr<asio::io_context>> makeContexts() {
        const unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    tcp::acceptor acceptor_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    size_t nextContext_ = 0;

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint64_t, std::shared_ptr<SessionState>> sessions_;
    uint64_t nextId_ = 0;
    bool stopping_ = false;
};

} // namespace

Result<DesktopProxyHandle> startDesktopProxy(appController& controller, std::string_view upstream) {
    auto secret = platform::secureRandomBytes(16);
    auto token = platform::secureRandomBytes(16);
    if (!secret || !token) return failWrap("could not start local desktop proxy", secret ? token.error() : secret.error());
    auto server = std::make_shared<DesktopProxyServer>(controller, std::string(upstream), hexEncode(*secret), hexEncode(*token));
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
