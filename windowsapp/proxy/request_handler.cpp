#include "proxy/request_handler.h"

#include <optional>
#include <string>

#include "communities/chooser.h"
#include "communities/tenant.h"
#include "core/log.h"
#include "net/cookies.h"
#include "proxy/responses.h"
#include "proxy/offline_page.h"
#include "proxy/site_exchange.h"
#include "upstream/local_server.h"

namespace morvia::proxy {
namespace {

// The most a request to one of the proxy's own routes may send.
constexpr size_t kLocalBodyLimit = 1 << 20;

// A step either answered the request (the value: whether the connection may
// carry another) or passes it on to the next step (nullopt).
using StepOutcome = std::optional<bool>;

// Where requests go: the local copy of the site, or the hosted community.
enum class UpstreamMode { hosted, local };

// Reads a request body (for local answers and captures) until its end or
// until more than `limit` bytes were read; `complete` tells which.
struct BodyRead {
    std::string bytes;
    bool complete = false;
};
awaitable<Result<BodyRead>> readBody(Connection& conn, RequestParser& p, size_t limit) {
    BodyRead out;
    auto& buf = conn.relay();
    while (!p.is_done()) {
        if (out.bytes.size() > limit) co_return out;
        p.get().body().data = buf.data();
        p.get().body().size = buf.size();
        armClient(conn.client, conn.idleTimeout);
        auto [ec, n] = co_await http::async_read(conn.client, conn.clientBuffer, p, withErrorCode);
        disarmClient(conn.client);
        if (ec && ec != http::error::need_buffer) co_return fail(ec.message());
        out.bytes.append(buf.data(), buf.size() - p.get().body().size);
    }
    out.complete = true;
    co_return out;
}

bool hasAccessCookie(const ProxyContext& ctx, const http::fields& fields) {
    bool ok = false;
    for (const net::Cookie& c : net::parseRequestCookies(fieldValues(fields, "Cookie"))) {
        if (c.name == kProxyAccessCookieName) ok = constantTimeEquals(c.value, ctx.secret) || ok;
    }
    return ok;
}

// Why a request that reached the proxy's address is not served: only the
// client's own web view and requests carry the per-launch access cookie,
// and another local page (any port of 127.0.0.1 is the same site, so the
// access cookie goes along) must not act through the proxy.
std::optional<std::string_view> refusalOf(const ProxyContext& ctx, const http::fields& req) {
    if (!hasAccessCookie(ctx, req)) return "Forbidden: this proxy only serves the Morvia Community app.";
    // A service worker of the one origin would outlive every switch of
    // community and could answer the next community's pages; the site
    // works without one in the app.
    if (!fieldValues(req, "Service-Worker").empty() ||
        equalFoldAscii(req["Sec-Fetch-Dest"], "serviceworker")) {
        return "Forbidden: service workers are not available in the desktop app.";
    }
    const auto origins = fieldValues(req, "Origin");
    if (origins.size() > 1 ||
        (origins.size() == 1 &&
         decideRequestOrigin(origins[0], ctx.origin, "").kind == OriginDecision::Kind::refuse)) {
        return "Forbidden: requests from other origins are not served.";
    }
    return std::nullopt;
}

// The one-time address that hands the web view the access cookie.
awaitable<bool> bootstrap(ProxyContext& ctx, Connection& conn, RequestParser& p, const TargetParts& t) {
    const net::QueryPairs q = net::parseQuery(t.query);
    const std::string token = q.first("token").value_or("");
    const bool valid = constantTimeEquals(token, ctx.bootstrapToken) && !ctx.bootstrapUsed.exchange(true);
    if (!valid) co_return co_await replyText(ctx, conn, p, http::status::forbidden, "Forbidden.");
    http::response<http::string_body> res{http::status::see_other, 11};
    // sanitizeLocalReturnPath never returns a control character.
    res.set(http::field::location, sanitizeLocalReturnPath(q.first("next").value_or("/")));
    res.set(http::field::set_cookie,
            fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kProxyAccessCookieName, ctx.secret));
    res.set(http::field::cache_control, "no-store");
    co_return co_await reply(ctx, conn, p, std::move(res));
}

// Whether the chooser may answer: only a page the user loads as the
// top-level document (the engines' Fetch Metadata: a navigation to a
// document), and for a change only one from the chooser's own page (same
// origin). A fetch, a frame or an object gets nothing, so no other page can
// read the chooser's form token, and without the token a script's own
// top-level form changes nothing either (WebKitGTK sends no Sec-Fetch-User
// to tell a user's submission from a script's).
bool chooserMayAnswer(const http::fields& req, bool changes) {
    if (!equalFoldAscii(req["Sec-Fetch-Mode"], "navigate") || !equalFoldAscii(req["Sec-Fetch-Dest"], "document")) {
        return false;
    }
    return !changes || equalFoldAscii(req["Sec-Fetch-Site"], "same-origin");
}

// The community chooser's own routes; a request they do not answer goes on.
awaitable<StepOutcome> serveChooserRoute(ProxyContext& ctx, Connection& conn, RequestParser& p) {
    auto& req = p.get();
    if (!chooserMayAnswer(req, req.method() != http::verb::get && req.method() != http::verb::head)) {
        logf("desktop tenant route refused: not the user's own navigation");
        co_return co_await replyText(ctx, conn, p, http::status::forbidden,
                                     "Forbidden: the community chooser opens only as the app's page.");
    }
    auto body = co_await readBody(conn, p, kLocalBodyLimit);
    if (!body) co_return false;
    if (!body->complete) {
        co_return co_await replyText(ctx, conn, p, http::status::payload_too_large, "Request body too large.");
    }
    LocalRequest local{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::content_type]), std::move(body->bytes), ctx.chooserToken};
    // The chooser writes the settings file. Named, not a temporary of the
    // co_await expression: g++ 12 destroys such temporaries' captures twice.
    auto route = [&ctx, local = std::move(local)] {
        return handleLocalDesktopRoute(ctx.state.choices(), local, ctx.state.site());
    };
    auto answer = co_await ctx.runBlocking(std::move(route));
    if (!answer) co_return std::nullopt;
    http::response<http::string_body> res{static_cast<http::status>(answer->status), 11};
    for (const auto& [k, v] : answer->headers) {
        if (!hasControlCharacter(v)) res.insert(k, v);
    }
    res.body() = std::move(answer->body);
    co_return co_await reply(ctx, conn, p, std::move(res));
}

// No community chosen yet (hosted mode): everything goes to the chooser,
// which comes back to the request's address.
awaitable<bool> redirectToChooser(ProxyContext& ctx, Connection& conn, RequestParser& p) {
    http::response<http::string_body> res{http::status::see_other, 11};
    // queryEscape leaves no control character.
    res.set(http::field::location,
            std::string(kTenantChooserPath) + "?return_to=" + net::queryEscape(p.get().target()));
    res.set(http::field::content_type, "text/html; charset=utf-8");
    co_return co_await reply(ctx, conn, p, std::move(res));
}

// The site, afresh for this request, and the community it belongs to:
// answers are stored under that community even when the user switches
// while the request is under way.
awaitable<StepOutcome> chooseUpstream(ProxyContext& ctx, Connection& conn, RequestParser& p, UpstreamMode mode,
                                      ForwardPlan& plan) {
    plan.slug = ctx.state.currentCommunity();
    std::string upstreamText;
    if (mode == UpstreamMode::local) {
        upstreamText = std::string(trimSpace(ctx.startUpstream));
    } else {
        auto hosted = hostedDesktopAppURLForTenant(plan.slug, ctx.state.site());
        if (!hosted) {
            logf("desktop proxy upstream resolution failed: {}", hosted.error());
            co_return co_await replyText(ctx, conn, p, http::status::internal_server_error, kProxyErrorBody);
        }
        upstreamText = *hosted;
    }
    auto upstreamURL = net::parseURL(upstreamText);
    if (!upstreamURL) {
        logf("desktop proxy upstream parse failed: {}", upstreamURL.error());
        co_return co_await replyText(ctx, conn, p, http::status::internal_server_error, kProxyErrorBody);
    }
    plan.upstreamURL = std::move(*upstreamURL);
    auto endpoint = net::endpointOf(plan.upstreamURL);
    if (!endpoint) co_return co_await failForward(ctx, conn, p, endpoint.error());
    plan.endpoint = std::move(*endpoint);
    co_return std::nullopt;
}

// A sign-in form's body is read ahead, for the automatic sign-in, and then
// forwarded byte for byte; one larger than the limit goes on uncaptured.
// False when the body could not be read (the connection ends).
awaitable<bool> readSignIn(ProxyContext& ctx, Connection& conn, RequestParser& p, ForwardPlan& plan) {
    auto& req = p.get();
    if (!isLoginSubmission(req.method_string(), plan.target.path, !p.is_done())) co_return true;
    const size_t limit = ctx.limits.loginFormLimit;
    const auto announced = p.content_length();
    if (announced && *announced > limit) {
        logf("desktop login capture failed: the sign-in form is larger than {} bytes", limit);
        co_return true;
    }
    co_await sendContinueIfExpected(conn, req);
    auto body = co_await readBody(conn, p, limit);
    if (!body) {
        logf("desktop login capture failed: {}", body.error());
        co_return false;
    }
    plan.bodyComplete = body->complete;
    if (!body->complete || body->bytes.size() > limit) {
        logf("desktop login capture failed: the sign-in form is larger than {} bytes", limit);
    } else if (auto got = captureLoginSubmission(body->bytes); !got) {
        logf("desktop login capture failed: {}", got.error());
    } else {
        plan.captured = std::move(*got);
    }
    plan.bodyRead = std::move(body->bytes);
    co_return true;
}

} // namespace

awaitable<bool> handleRequest(ProxyContext& ctx, Connection& conn, RequestParser& p) {
    auto& req = p.get();
    ForwardPlan plan;
    plan.target = splitTarget(req.target());
    // The right Host only: no DNS rebinding.
    if (!equalFoldAscii(req[http::field::host], ctx.address)) {
        co_return co_await replyText(ctx, conn, p, http::status::forbidden,
                                     "Forbidden: this proxy only answers requests for its own address.");
    }
    if (plan.target.path == kProxyBootstrapPath) co_return co_await bootstrap(ctx, conn, p, plan.target);
    if (auto refusal = refusalOf(ctx, req)) {
        co_return co_await replyText(ctx, conn, p, http::status::forbidden, *refusal);
    }
    if (plan.target.path == kTenantChooserPath) {
        if (auto answered = co_await serveChooserRoute(ctx, conn, p)) co_return *answered;
    }
    const UpstreamMode mode = shouldUseLocalDesktopServer() ? UpstreamMode::local : UpstreamMode::hosted;
    if (mode == UpstreamMode::hosted && !ctx.state.communityChosen()) {
        co_return co_await redirectToChooser(ctx, conn, p);
    }
    if (auto answered = co_await chooseUpstream(ctx, conn, p, mode, plan)) co_return *answered;
    if (plan.target.path == kProxyReachablePath) co_return co_await answerReachable(ctx, conn, p, plan);
    if (!co_await readSignIn(ctx, conn, p, plan)) co_return false;
    co_return co_await forward(ctx, conn, p, plan);
}

} // namespace morvia::proxy
