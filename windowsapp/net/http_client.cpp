#include "net/http_client.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"
#include "core/escape.h"
#include "net/url.h"
#include "platform/net/upstream_stream.h"

namespace morvia::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFoldAscii(k, name)) return v;
    }
    return {};
}

namespace {

struct Target : Endpoint {
    std::string path;
};

Result<Target> httpTarget(const std::string& url) {
    auto parsed = parseURL(url);
    if (!parsed) return fail(parsed.error());
    auto endpoint = endpointOf(*parsed);
    if (!endpoint) return failWrap(fmt::format("request URL {}", quoteText(url)), endpoint.error());
    return Target{std::move(*endpoint), requestTarget(*parsed)};
}

// The request as it goes out: Host and User-Agent, the caller's headers,
// the body's length when there is a body or the method takes one, and one
// exchange per connection unless the caller manages Connection itself.
http::request<http::string_body> outgoingRequest(const HttpRequest& request, const Target& target) {
    http::request<http::string_body> req{http::string_to_verb(request.method), target.path, 11};
    req.set(http::field::host, target.hostHeader);
    req.set(http::field::user_agent, "Morvia-Community-Desktop");
    for (const auto& [k, v] : request.headers) req.insert(k, v);
    req.body() = request.body;
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();
    if (req.find(http::field::connection) == req.end()) req.set(http::field::connection, "close");
    return req;
}

// A read that failed. A connection that ended or broke before a whole
// answer is a site out of reach; an answer that does not parse came from a
// site that was reached.
Error readError(const Target& target, boost::system::error_code ec) {
    const bool garbled = ec.category() == http::make_error_code(http::error::bad_version).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
    const Error::Kind kind = ec == http::error::body_limit ? Error::Kind::tooLarge
                             : garbled                     ? Error::Kind::generic
                                                           : Error::Kind::unreachable;
    return Error(fmt::format("read {}: {}", target.hostHeader, ec.message()), kind);
}

// The status and header fields of an answer.
void copyHead(const http::response_header<>& head, HttpResponse& out) {
    out.status = static_cast<int>(head.result_int());
    for (const auto& field : head) out.headers.emplace_back(field.name_string(), field.value());
}

// The limits an answer is read under: the caller's body limit, 64 KB of
// header (sites with many cookies send large headers; the proxy's limit
// too), and no body for a HEAD.
template <class Body>
void limitParser(http::response_parser<Body>& parser, const HttpRequest& request, const HttpClientOptions& options) {
    parser.body_limit(options.bodyLimit);
    parser.header_limit(64 * 1024);
    if (request.method == "HEAD") parser.skip(true);
}

// The answer's head (given to onHead), then its body in pieces: a 200's or
// 206's straight to the sink, any other's kept in the response.
asio::awaitable<Result<HttpResponse>> readToSink(platform::UpstreamStream& up, const HttpRequest& request,
                                                 const Target& target, const HttpClientOptions& options) {
    beast::flat_buffer buffer;
    HttpResponse out;
    http::response_parser<http::buffer_body> parser;
    limitParser(parser, request, options);
    auto [herr, hn] = co_await http::async_read_header(up, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (herr) co_return fail(readError(target, herr));
    copyHead(parser.get(), out);
    if (options.onHead) {
        if (auto st = options.onHead(out); !st) co_return fail(st.error());
    }
    const bool streamed = out.status == 200 || out.status == 206;
    std::vector<char> chunk(64 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [berr, bn] = co_await http::async_read(up, buffer, parser, asio::as_tuple(asio::use_awaitable));
        const size_t got = chunk.size() - parser.get().body().size;
        if (got != 0) {
            const std::string_view piece(chunk.data(), got);
            if (!streamed) {
                out.body.append(piece);
            } else if (auto st = options.bodySink(piece); !st) {
                co_return fail(st.error());
            }
        }
        if (berr == http::error::need_buffer) berr = {};
        if (berr) co_return fail(readError(target, berr));
    }
    co_return out;
}

// The whole answer, its body in the response.
asio::awaitable<Result<HttpResponse>> readWhole(platform::UpstreamStream& up, const HttpRequest& request,
                                                const Target& target, const HttpClientOptions& options) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    limitParser(parser, request, options);
    auto [rderr, rn] = co_await http::async_read(up, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rderr) co_return fail(readError(target, rderr));
    HttpResponse out;
    copyHead(parser.get(), out);
    out.body = std::move(parser.get().body());
    co_return out;
}

asio::awaitable<Result<HttpResponse>> exchange(const HttpRequest& request, Target target,
                                               std::chrono::steady_clock::time_point deadline,
                                               const HttpClientOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = co_await platform::connectUpstream(ex, target.scheme, target.host, target.port, deadline);
    if (!stream) co_return fail(Error::ofKind(Error::Kind::unreachable, stream.error()));
    auto& up = **stream;
    auto req = outgoingRequest(request, target);
    auto [werr, wn] = co_await http::async_write(up, req, asio::as_tuple(asio::use_awaitable));
    if (werr) {
        co_return fail(Error(fmt::format("write {}: {}", target.hostHeader, werr.message()), Error::Kind::unreachable));
    }
    auto read = options.bodySink ? readToSink(up, request, target, options) : readWhole(up, request, target, options);
    Result<HttpResponse> out = co_await std::move(read);
    if (out) up.close();
    co_return out;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against `base` (an absolute URL).
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
    auto loc = parseURL(location);
    if (!loc) return fail(loc.error());
    if (!loc->scheme.empty()) return location;
    auto b = parseURL(base);
    if (!b) return fail(b.error());
    const std::string origin = b->scheme + "://" + b->hostAndPort;
    if (location.starts_with("//")) return b->scheme + ":" + location;
    if (location.starts_with("/")) return origin + location;
    const size_t slash = b->path.rfind('/');
    return origin + (slash == std::string::npos ? "/" : b->path.substr(0, slash + 1)) + location;
}

} // namespace

namespace {

Result<HttpResponse> sendOnce(const HttpRequest& request, std::chrono::steady_clock::time_point deadline,
                              const HttpClientOptions& options) {
    const std::atomic<bool>* cancelled = options.cancelled;
    auto target = httpTarget(request.url);
    if (!target) return fail(target.error());

    asio::io_context ioc;
    std::optional<Result<HttpResponse>> result;
    asio::co_spawn(ioc, exchange(request, *target, deadline, options), [&](std::exception_ptr ep, Result<HttpResponse> r) {
        if (ep) {
            result = fail("unexpected failure");
            return;
        }
        result = std::move(r);
    });
    // Bounds the whole exchange: when the limit passes (or the caller
    // cancels), the pending operations are abandoned with the io_context.
    constexpr auto kCancelCheck = std::chrono::milliseconds(100);
    while (!result && !ioc.stopped()) {
        if (cancelled != nullptr && cancelled->load()) return fail("cancelled");
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        ioc.run_until(cancelled != nullptr ? std::min(deadline, now + kCancelCheck) : deadline);
    }
    if (!result) return fail(Error("time limit exceeded", Error::Kind::timedOut));
    return std::move(*result);
}

} // namespace

Result<HttpResponse> httpSend(const HttpRequest& request, const HttpClientOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    HttpRequest current = request;
    for (int redirects = 0;; ++redirects) {
        auto res = sendOnce(current, deadline, options);
        if (!res) return failWrap(fmt::format("{} {}", current.method, quoteText(current.url)), res.error());
        if (options.redirects == RedirectPolicy::none || !isRedirect(res->status)) return res;
        const std::string location = res->header("Location");
        if (location.empty()) return res;
        if (redirects == 10) return fail(fmt::format("{} {}: stopped after 10 redirects", current.method, quoteText(current.url)));
        auto next = resolveLocation(current.url, location);
        if (!next) return fail(next.error());
        auto from = httpTarget(current.url);
        auto to = httpTarget(*next);
        if (!to) return failWrap(fmt::format("{} {}: redirect", current.method, quoteText(current.url)), to.error());
        if (from && from->scheme == "https" && to->scheme != "https") {
            return fail(fmt::format("{} {}: refusing a redirect from https to {}", current.method, quoteText(current.url),
                                    quoteText(*next)));
        }
        const bool toGet = res->status == 301 || res->status == 302 || res->status == 303;
        if (toGet && current.method != "HEAD") {
            current.method = "GET";
            current.body.clear();
            std::erase_if(current.headers, [](const auto& h) {
                return equalFoldAscii(h.first, "Content-Type") || equalFoldAscii(h.first, "Content-Length");
            });
        }
        if (!from || from->key() != to->key()) {
            // Another origin gets neither the session and access cookies nor
            // a body that may hold a password.
            current.body.clear();
            std::erase_if(current.headers, [](const auto& h) {
                return equalFoldAscii(h.first, "Cookie") || equalFoldAscii(h.first, "Content-Type") ||
                       equalFoldAscii(h.first, "Content-Length") || equalFoldAscii(h.first, "Authorization");
            });
        }
        current.url = *next;
    }
}

bool isUnreachable(const Error& error) {
    return error.is(Error::Kind::unreachable) || error.is(Error::Kind::timedOut);
}

Result<int> reserveLoopbackPort() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failWrap("could not reserve a local port", Error(ec.message()));
    const auto local = acceptor.local_endpoint(ec);
    if (ec || local.port() == 0) return fail("could not determine the local TCP port");
    return static_cast<int>(local.port());
}

} // namespace morvia::net
