#include "proxy/site_exchange.h"

#include <memory>
#include <tuple>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "credentials/session_cookie.h"
#include "net/cookies.h"
#include "net/url.h"
#include "platform/net/network_proxy.h"
#include "proxy/header_rewrite.h"
#include "proxy/offline_page.h"
#include "proxy/responses.h"

namespace morvia::proxy {
namespace {

// The site connection for `ep`: the connection's kept one when it is open
// and for the same endpoint (and `fresh` is not asked), else a new one.
awaitable<Result<platform::UpstreamStream*>> upstreamFor(ProxyContext& ctx, Connection& conn,
                                                         const net::Endpoint& ep, bool fresh) {
    if (fresh || !conn.upstream || !conn.upstream->isOpen() || conn.upstreamKey != ep.key()) {
        conn.dropUpstream();
        const auto deadline = std::chrono::steady_clock::now() + ctx.limits.connectTimeout;
        auto stream = co_await platform::connectUpstream(conn.state->executor, ep.scheme, ep.host, ep.port, deadline);
        if (!stream) co_return fail(stream.error());
        conn.upstream = std::move(*stream);
        conn.upstreamKey = ep.key();
        if (conn.upstreamBuffer.capacity() < kRelayBufferSize) conn.upstreamBuffer.reserve(kRelayBufferSize);
        ctx.noteUpstream(*conn.state, conn.upstream.get());
    }
    co_return conn.upstream.get();
}

// The request as it leaves for the site. Returns the protocol the client
// asks to switch to ("" for none).
std::string prepareUpstreamRequest(ProxyContext& ctx, http::request<http::buffer_body>& req, const ForwardPlan& plan) {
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
        if (auto moved = rewriteRequestReferer(it->value(), ctx.origin, siteOrigin)) {
            if (!setSafe(req, http::field::referer, *moved)) req.erase(http::field::referer);
        }
    }
    {
        std::vector<std::string> cookies = net::removeRequestCookie(fieldValues(req, "Cookie"), kProxyAccessCookieName);
        if (auto withSession = ctx.state.sessionCookieLine(cookies, plan.slug)) cookies = {*withSession};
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

// Whether the site may answer "101 Switching Protocols".
enum class Upgrade { notAsked, asked };

// Sends the request and reads the header of the final answer. A reused
// connection the site closed meanwhile is replaced once, and only when
// sending again cannot act twice: an idempotent method, no body, and no
// byte of an answer seen.
// `unreachable` is set when no connection to the site could be made (as
// opposed to one that failed during the exchange).
awaitable<Result<std::unique_ptr<ResponseParser>>> exchange(ProxyContext& ctx, Connection& conn, RequestParser& p,
                                                           const ForwardPlan& plan, Upgrade upgrade,
                                                           bool& unreachable) {
    auto& req = p.get();
    const bool hasBody = plan.bodyRead.has_value() || !p.is_done();
    const bool retryable = !hasBody && isIdempotentMethod(req.method_string());
    const bool isHead = req.method() == http::verb::head;
    for (int attempt = 0;; ++attempt) {
        const bool reused =
            attempt == 0 && conn.upstream && conn.upstream->isOpen() && conn.upstreamKey == plan.endpoint.key();
        auto up = co_await upstreamFor(ctx, conn, plan.endpoint, attempt > 0);
        if (!up) {
            unreachable = true;
            co_return fail(up.error());
        }
        boost::system::error_code ec;
        if (plan.bodyRead && plan.bodyComplete) {
            http::request<http::string_body> whole{req.base(), *plan.bodyRead};
            whole.content_length(plan.bodyRead->size());
            std::tie(ec, std::ignore) = co_await http::async_write(**up, whole, withErrorCode);
        } else {
            http::serializer<true, http::buffer_body> sr{req};
            std::tie(ec, std::ignore) = co_await http::async_write_header(**up, sr, withErrorCode);
            if (!ec && hasBody) {
                ec = co_await relayBody(conn.client, conn.clientBuffer, p, **up, sr, conn.relay(),
                                        ctx.limits.idleTimeout,
                                        plan.bodyRead ? std::string_view(*plan.bodyRead) : std::string_view());
            }
        }
        size_t answerBytes = 0;
        std::unique_ptr<ResponseParser> parser;
        if (!ec) {
            // Interim answers (100 Continue, 103 Early Hints, ...) are read
            // and dropped; 101 ends the exchange only when the client asked
            // to switch protocols.
            for (;;) {
                parser = std::make_unique<ResponseParser>();
                parser->body_limit(boost::none);
                if (isHead) parser->skip(true);
                size_t n = 0;
                std::tie(ec, n) =
                    co_await readHeaderWithin(**up, conn.upstreamBuffer, *parser, ctx.limits.responseHeaderLimit);
                answerBytes += n + conn.upstreamBuffer.size();
                if (ec) break;
                const unsigned status = parser->get().result_int();
                if (status < 100 || status >= 200) break;
                if (status == 101) {
                    if (upgrade == Upgrade::asked) break;
                    co_return fail("the site switched protocols without being asked");
                }
            }
        }
        if (!ec) co_return std::move(parser);
        if (ec == http::error::header_limit) {
            co_return fail(fmt::format("the answer's header is larger than {} bytes", ctx.limits.responseHeaderLimit));
        }
        if (!(reused && retryable && answerBytes == 0)) co_return fail(ec.message());
        conn.dropUpstream();
    }
}

// What the answer's header changes here, before it goes on: a new session
// is stored (before the web view sees the answer, so the page's next
// request carries it), a sign-in the site accepted is saved, and a redirect
// to the site is moved onto the proxy.
awaitable<void> applyResponseHooks(ProxyContext& ctx, http::response<http::buffer_body>& res, const ForwardPlan& plan) {
    const std::vector<std::string> setCookies = fieldValues(res, "Set-Cookie");
    bool setsSession = false;
    for (const net::Cookie& c : net::parseSetCookies(setCookies)) {
        if (c.name != kSessionCookieName) continue;
        // Only the first one counts (as in captureSessionFromResponse).
        const bool same = std::string_view(trimSpace(c.value)) == ctx.state.savedSessionFor(plan.slug);
        setsSession = !same;
        if (same) ctx.state.sessionSeen();
        break;
    }
    if (setsSession) {
        auto store = [&ctx, setCookies, slug = plan.slug] {
            ctx.state.captureSession(setCookies, slug);
            return 0;
        };
        co_await ctx.runBlocking(std::move(store));
    }
    if (plan.captured && !responseSessionCookie(setCookies).empty()) {
        // Not waited for: the Secret Service may take its time, and nothing
        // of the answer depends on it.
        asio::post(ctx.blocking, [&ctx, slug = plan.slug, captured = *plan.captured] {
            if (auto st = ctx.state.saveSignIn(slug, captured.Identifier, captured.Password); !st) {
                logf("desktop credential save failed: {}", st.error());
            }
        });
    }
    if (auto it = res.find(http::field::location); it != res.end()) {
        if (auto moved = rewriteProxyRedirect(it->value(), plan.endpoint.hostHeader, ctx.address)) {
            setSafe(res, http::field::location, *moved);
        }
    }
}

} // namespace

awaitable<void> sendContinueIfExpected(Connection& conn, http::request<http::buffer_body>& req) {
    if (!equalFoldAscii(req[http::field::expect], "100-continue")) co_return;
    req.erase(http::field::expect);
    static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
    armClient(conn.client, conn.idleTimeout);
    co_await asio::async_write(conn.client, asio::buffer(line), withErrorCode);
    disarmClient(conn.client);
}

awaitable<bool> failForward(ProxyContext& ctx, Connection& conn, RequestParser& p, const Error& error) {
    logf("desktop proxy error: {}", error);
    conn.dropUpstream();
    co_return co_await replyText(ctx, conn, p, http::status::bad_gateway, kProxyErrorBody);
}

// The site could not be reached: a page load gets the offline page, which
// tries again by itself; anything else the proxy's 502 text.
awaitable<bool> failUnreachable(ProxyContext& ctx, Connection& conn, RequestParser& p, const ForwardPlan& plan,
                                const Error& error) {
    if (!isPageLoad(p.get().method(), p.get())) co_return co_await failForward(ctx, conn, p, error);
    logf("desktop proxy error: {}", error);
    conn.dropUpstream();
    http::response<http::string_body> res{http::status::bad_gateway, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = offlinePage(plan.endpoint.host, error);
    res.prepare_payload();
    co_return co_await reply(ctx, conn, p, std::move(res));
}

namespace {

// One check for the offline page: a connection to the site, and once it
// answers, the sign-in a start without the site could not do (a valid
// session is only checked), before the page the user wanted reloads.
awaitable<ReachableCheck::Answer> checkReachable(ProxyContext& ctx, boost::asio::any_io_executor executor,
                                                 net::Endpoint ep) {
    const auto deadline = std::chrono::steady_clock::now() + ctx.limits.connectTimeout;
    auto stream = co_await platform::connectUpstream(executor, ep.scheme, ep.host, ep.port, deadline);
    if (!stream) co_return ReachableCheck::Answer{false, plainReachReason(stream.error(), ep.host)};
    (*stream)->close();
    auto signIn = [&ctx] {
        ctx.state.signInAgain(ctx.startUpstream, ctx.quitting);
        return 0;
    };
    co_await ctx.runBlocking(std::move(signIn));
    co_return ReachableCheck::Answer{true, {}};
}

} // namespace

awaitable<bool> answerReachable(ProxyContext& ctx, Connection& conn, RequestParser& p, const ForwardPlan& plan) {
    if (p.get().method() != http::verb::get) {
        co_return co_await replyText(ctx, conn, p, http::status::method_not_allowed, "Method Not Allowed");
    }
    // The page's Retry (the user's act) lets a declined proxy sign-in be
    // asked again; only then is a fresh check worth more than the last one.
    const bool retry = net::parseQuery(plan.target.query).first("retry").has_value();
    const bool fresh = retry && platform::askProxySignInAgain();
    if (fresh) logf("proxy sign-in: asked again on the user's Retry");
    // A named function, not a lambda inside the co_await: g++ 12 frees a
    // temporary's captures twice there.
    ReachableCheck::Check check = [c = &ctx, executor = conn.state->executor,
                                   ep = std::make_shared<const net::Endpoint>(plan.endpoint)] {
        return checkReachable(*c, executor, *ep);
    };
    auto answer = co_await ctx.reachable.answer(std::move(check), fresh);
    http::response<http::string_body> res{answer.reachable ? http::status::no_content : http::status::service_unavailable,
                                          11};
    res.set(http::field::cache_control, "no-store");
    if (!answer.reachable) {
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = answer.reason + "\n";
    }
    res.prepare_payload();
    co_return co_await reply(ctx, conn, p, std::move(res));
}

awaitable<bool> forward(ProxyContext& ctx, Connection& conn, RequestParser& p, const ForwardPlan& plan) {
    auto& req = p.get();
    const bool isHead = req.method() == http::verb::head;
    const bool clientKeepAlive = req.keep_alive();
    const std::string upgrade = prepareUpstreamRequest(ctx, req, plan);
    const bool streamsBody = !p.is_done() && !(plan.bodyRead && plan.bodyComplete);
    if (streamsBody) {
        if (auto length = p.content_length()) req.content_length(*length);
        else req.chunked(true);
        if (!plan.bodyRead) co_await sendContinueIfExpected(conn, req);
    }

    bool unreachable = false;
    auto answer =
        co_await exchange(ctx, conn, p, plan, upgrade.empty() ? Upgrade::notAsked : Upgrade::asked, unreachable);
    if (!answer) {
        if (unreachable) co_return co_await failUnreachable(ctx, conn, p, plan, answer.error());
        co_return co_await failForward(ctx, conn, p, answer.error());
    }
    auto& rp = **answer;
    auto& res = rp.get();

    co_await applyResponseHooks(ctx, res, plan);
    const int status = static_cast<int>(res.result_int());
    const std::string responseUpgrade = stripHopByHop(res);
    if (status == 101) co_return co_await sendSwitchingProtocols(ctx, conn, rp, responseUpgrade);

    const Reuse reuse{.client = clientKeepAlive && !ctx.stopping() && p.is_done(), .upstream = rp.keep_alive()};
    const bool noBody = rp.is_done() || isHead || status == 204 || status == 304;
    if (noBody) co_return co_await sendHeadOnly(conn, rp, reuse);
    const MarkupCandidate candidate{status, res[http::field::content_type], res[http::field::content_encoding],
                                    res[http::field::content_disposition],
                                    res.find(http::field::content_range) != res.end()};
    if (markupMayBeInjected(candidate)) co_return co_await sendWithMarkup(ctx, conn, rp, reuse);
    co_return co_await sendStreamed(conn, rp, reuse, {});
}

} // namespace morvia::proxy
