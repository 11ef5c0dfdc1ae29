// HTTP building blocks of the proxy's request handler (proxy-internal): header
// helpers, a header read with a total limit, and a body relay through a
// fixed buffer. Templates over the stream type, so the client's TCP stream
// and the site's (TCP or TLS) stream share them.
//
// Threading: each call runs on the connection's own context.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"
#include "platform/net/upstream_stream.h"
#include "proxy/connection.h"

namespace morvia::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

// Every value of the header `name`, in order.
inline std::vector<std::string> fieldValues(const http::fields& fields, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
        if (equalFoldAscii(f.name_string(), name)) out.emplace_back(f.value());
    }
    return out;
}

// Headers that describe one connection, not the message; never forwarded.
inline bool isHopByHop(std::string_view name) {
    static constexpr std::array<std::string_view, 9> names{"Connection", "Proxy-Connection", "Keep-Alive",
                                                           "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                                           "Trailer", "Transfer-Encoding", "Upgrade"};
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalFoldAscii(n, name); });
}

// Removes the hop-by-hop headers and those the Connection header names.
// Returns the protocol a message asks to switch to ("" when none).
inline std::string stripHopByHop(http::fields& fields) {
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

// Every header value the proxy composes goes through here: a value holding
// a control character (CR or LF would end the line) is not written.
template <typename Name>
bool setSafe(http::fields& fields, Name name, std::string_view value) {
    if (hasControlCharacter(value)) return false;
    fields.set(name, value);
    return true;
}

// The client's side of a relay may stall for the idle time per read or
// write; the site's side has no limit of the proxy's own (a site may hold a
// long poll open).
inline void armClient(beast::tcp_stream& s, std::chrono::milliseconds idle) { s.expires_after(idle); }
inline void armClient(platform::UpstreamStream&, std::chrono::milliseconds) {}
inline void disarmClient(beast::tcp_stream& s) { s.expires_never(); }
inline void disarmClient(platform::UpstreamStream&) {}

// Writes what `sr` has of a message (its header alone when `headerOnly`) to
// the client. What the socket takes at once goes out straight away, with no
// timer and no trip through the I/O loop (most answers fit the socket's
// buffer); only a write it cannot take whole waits, for at most the idle
// time. The direct write needs the socket in non-blocking mode (serve() sets
// it); without that every write waits as the rest do. Returns what
// http::async_write would: need_buffer when a buffer body wants more bytes.
template <bool isRequest, typename Body>
awaitable<boost::system::error_code> writeTo(beast::tcp_stream& s, http::serializer<isRequest, Body>& sr,
                                             std::chrono::milliseconds idle, bool headerOnly = false) {
    boost::system::error_code ec;
    if (s.socket().non_blocking()) {
        if (headerOnly) http::write_header(s, sr, ec);
        else http::write(s, sr, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    }
    armClient(s, idle);
    std::tie(ec, std::ignore) = headerOnly ? co_await http::async_write_header(s, sr, withErrorCode)
                                           : co_await http::async_write(s, sr, withErrorCode);
    disarmClient(s);
    co_return ec;
}

// The site's side: always through the stream's own (TCP or TLS) writes.
template <bool isRequest, typename Body>
awaitable<boost::system::error_code> writeTo(platform::UpstreamStream& s, http::serializer<isRequest, Body>& sr,
                                             std::chrono::milliseconds, bool headerOnly = false) {
    auto [ec, n] = headerOnly ? co_await http::async_write_header(s, sr, withErrorCode)
                              : co_await http::async_write(s, sr, withErrorCode);
    co_return ec;
}

// One parse step from what `buffer` already holds, as http::async_read_some
// takes it, but at once: the bytes are there, so neither a read nor a trip
// through the I/O loop is needed. False (with `used` the bytes the parser
// took) when the parser needs more bytes than the buffer has; the caller
// then reads. A buffer body that received bytes counts as a step taken.
template <typename Parser>
bool parseBuffered(beast::flat_buffer& buffer, Parser& parser, boost::system::error_code& ec, size_t& used) {
    used = 0;
    if (buffer.size() == 0) return false;
    const size_t room = [&] {
        if constexpr (std::is_same_v<typename Parser::value_type::body_type, http::buffer_body>) {
            return parser.is_header_done() ? parser.get().body().size : 0;
        } else {
            return size_t{0};
        }
    }();
    used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec != http::error::need_more) return true;
    ec = {};
    if constexpr (std::is_same_v<typename Parser::value_type::body_type, http::buffer_body>) {
        if (parser.is_header_done() && parser.get().body().size < room) return true;
    }
    return false;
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
        boost::system::error_code ec;
        size_t n = 0;
        if (!parseBuffered(buffer, parser, ec, n)) {
            total += n;
            std::tie(ec, n) = co_await http::async_read_some(stream, buffer, parser, withErrorCode);
        }
        total += n;
        if (!ec && total > limit) ec = http::error::header_limit;
        if (ec) co_return std::tuple{ec, total};
    }
    co_return std::tuple{boost::system::error_code{}, total};
}

// Copies a message body from `in` to `out` through a fixed buffer, so a
// body of any size uses bounded memory. `prefix` (bytes of the body the
// parser already delivered) goes out first.
template <bool isRequest, typename In, typename Out>
awaitable<boost::system::error_code> relayBody(In& in, beast::flat_buffer& inBuffer,
                                               http::parser<isRequest, http::buffer_body>& p, Out& out,
                                               http::serializer<isRequest, http::buffer_body>& sr,
                                               std::vector<char>& buf, std::chrono::milliseconds idle,
                                               std::string_view prefix = {}) {
    if (!prefix.empty()) {
        p.get().body().data = const_cast<char*>(prefix.data());
        p.get().body().size = prefix.size();
        p.get().body().more = !p.is_done();
        const auto wec = co_await writeTo(out, sr, idle);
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
            boost::system::error_code ec;
            size_t n = 0;
            if (!parseBuffered(inBuffer, p, ec, n)) {
                std::tie(ec, n) = co_await http::async_read_some(in, inBuffer, p, withErrorCode);
            }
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
                if (const auto hec = co_await writeTo(out, sr, idle, true)) co_return hec;
                continue;
            }
        } else {
            p.get().body().data = nullptr;
            p.get().body().size = 0;
            p.get().body().more = false;
        }
        const auto wec = co_await writeTo(out, sr, idle);
        if (wec && wec != http::error::need_buffer) co_return wec;
    } while (!p.is_done() || !sr.is_done());
    co_return boost::system::error_code{};
}

} // namespace morvia::proxy
