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

#include "core/text.h"
#include "net/url.h"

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

struct Target {
    std::string host;
    std::string port;
    std::string hostHeader;
    std::string path;
};

Result<Target> httpTarget(const std::string& url) {
    auto parsed = parseURL(url);
    if (!parsed) return fail(parsed.error());
    if (parsed->scheme != "http") {
        return fail(fmt::format("unsupported protocol scheme {} in {}", quoteText(parsed->scheme), quoteText(url)));
    }
    if (parsed->hostname.empty()) return fail(fmt::format("no host in request URL {}", quoteText(url)));
    Target t;
    t.host = parsed->hostname;
    t.hostHeader = parsed->hostAndPort;
    const size_t colon = parsed->hostAndPort.rfind(':');
    const size_t bracket = parsed->hostAndPort.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
        colon + 1 < parsed->hostAndPort.size()) {
        t.port = parsed->hostAndPort.substr(colon + 1);
    } else {
        t.port = "80";
    }
    t.path = requestTarget(*parsed);
    return t;
}

asio::awaitable<Result<HttpResponse>> exchange(const HttpRequest& request, Target target) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rerr, endpoints] = co_await resolver.async_resolve(target.host, target.port,
                                                             asio::as_tuple(asio::use_awaitable));
    if (rerr) co_return fail(fmt::format("dial tcp {}: {}", target.hostHeader, rerr.message()));

    beast::tcp_stream stream(ex);
    auto [cerr, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cerr) co_return fail(fmt::format("dial tcp {}: {}", target.hostHeader, cerr.message()));

    http::request<http::string_body> req{http::string_to_verb(request.method), target.path, 11};
    req.set(http::field::host, target.hostHeader);
    req.set(http::field::user_agent, "Morvia-Community-Desktop");
    for (const auto& [k, v] : request.headers) req.insert(k, v);
    req.body() = request.body;
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();
    // One exchange per connection, unless the caller manages Connection itself.
    if (req.find(http::field::connection) == req.end()) req.set(http::field::connection, "close");

    auto [werr, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (werr) co_return fail(fmt::format("write {}: {}", target.hostHeader, werr.message()));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (request.method == "HEAD") parser.skip(true);
    auto [rderr, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rderr) co_return fail(fmt::format("read {}: {}", target.hostHeader, rderr.message()));

    HttpResponse out;
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
    out.body = std::move(res.body());
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return out;
}

} // namespace

Result<HttpResponse> httpSend(const HttpRequest& request, const HttpClientOptions& options) {
    auto target = httpTarget(request.url);
    if (!target) return fail(target.error());

    asio::io_context ioc;
    std::optional<Result<HttpResponse>> result;
    asio::co_spawn(ioc, exchange(request, *target), [&](std::exception_ptr ep, Result<HttpResponse> r) {
        if (ep) {
            result = fail(fmt::format("{} {}: unexpected failure", request.method, quoteText(request.url)));
            return;
        }
        result = std::move(r);
    });
    // Bounds the whole exchange: when the limit passes, the pending
    // operations are abandoned with the io_context.
    ioc.run_for(options.timeout);
    if (!result) {
        return fail(Error(fmt::format("{} {}: time limit of {} ms exceeded", request.method, quoteText(request.url),
                                      options.timeout.count()),
                          Error::Kind::timedOut));
    }
    if (!*result) return failWrap(fmt::format("{} {}", request.method, quoteText(request.url)), result->error());
    return std::move(*result);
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
