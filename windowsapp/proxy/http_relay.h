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
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, withErrorCode);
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
        armClient(out, idle);
        auto [wec, wn] = co_await http::async_write(out, sr, withErrorCode);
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
            auto [ec, n] = co_await http::async_read_some(in, inBuffer, p, withErrorCode);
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
                auto [hec, hn] = co_await http::async_write_header(out, sr, withErrorCode);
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
        auto [wec, wn] = co_await http::async_write(out, sr, withErrorCode);
        disarmClient(out);
        if (wec && wec != http::error::need_buffer) co_return wec;
    } while (!p.is_done() || !sr.is_done());
    co_return boost::system::error_code{};
}

} // namespace morvia::proxy
