// The proxy's connection to the upstream site: a byte stream over TCP, or
// over TLS for https:// upstreams, that the portable HTTP code reads and
// writes through Asio's stream interface.
//
// TLS on Linux uses OpenSSL with the system CA store (SSL_CERT_FILE is
// honoured), peer and host-name verification and SNI. On Windows it uses
// SSPI/Schannel (TLS 1.2 and, where Schannel offers it, 1.3; SNI) and checks
// the server's certificate itself after the handshake: a chain from the
// user's and machine's stores plus the intermediates the server sent, with
// no trust error, that passes the SSL policy for the host name. Either
// stream reads close_notify as the end of the stream, and sends
// close_notify on close() when the socket takes it without waiting; the
// Windows one reports a connection that ends inside a record as an error.
// A new connection to a server resumes an earlier connection's TLS session
// (Schannel keeps its own; the OpenSSL build keeps them per host and port),
// so the many connections to one site each cost a short handshake.
//
// A stream can end its sending side alone (async_shutdown_send): a TCP
// half-close, after close_notify on TLS. Reading goes on until the peer
// ends too, as a tunnel needs to pass on one side's end without cutting
// off what the other side still sends.
//
// Threading: a stream belongs to one proxy connection (or one exchange of
// the HTTP client) at a time and is used only on its own I/O context (one
// thread); completions run on the executor given at connect time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace morvia::platform {

// Completion token of the client's network code: an awaited operation's
// error comes back as the first element of a tuple instead of being thrown.
inline constexpr auto withErrorCode = boost::asio::as_tuple(boost::asio::use_awaitable);

// When a connection attempt (lookup, connect and TLS handshake together)
// gives up.
using UpstreamDeadline = std::chrono::steady_clock::time_point;

class UpstreamStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using Completion = std::function<void(boost::system::error_code, std::size_t)>;
    using WriteBuffers = std::vector<boost::asio::const_buffer>;

    virtual ~UpstreamStream() = default;
    virtual executor_type get_executor() = 0;

    // Asio AsyncReadStream / AsyncWriteStream. Reads fill the first
    // non-empty buffer of the sequence; writes gather up to 16 buffers in one
    // call (an HTTP header arrives as many small pieces).
    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                readSome(buffer, [shared](boost::system::error_code ec, std::size_t n) { (*shared)(ec, n); });
            },
            token, firstBuffer<boost::asio::mutable_buffer>(buffers));
    }
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, WriteBuffers gathered) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                writeSome(gathered, [shared](boost::system::error_code ec, std::size_t n) { (*shared)(ec, n); });
            },
            token, gather(buffers));
    }

    // Ends the sending direction once the bytes written so far have gone:
    // TLS streams send close_notify, then the socket's sending side is shut
    // down. Reads go on until the peer's end. Only while no write is
    // pending; writes afterwards fail. Completes with an error when the end
    // could not be sent (the connection is then of no further use).
    template <typename Token>
    auto async_shutdown_send(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                shutdownSend([shared](boost::system::error_code ec) { (*shared)(ec); });
            },
            token);
    }

    // Closes the connection at once; pending operations complete with an error.
    virtual void close() = 0;
    // Whether the connection may still be used for another exchange.
    virtual bool isOpen() const = 0;

protected:
    virtual void readSome(boost::asio::mutable_buffer buffer, Completion done) = 0;
    virtual void writeSome(const WriteBuffers& buffers, Completion done) = 0;
    // `done` runs later on the stream's executor, never inside the call.
    virtual void shutdownSend(std::function<void(boost::system::error_code)> done) = 0;

private:
    template <typename Sequence>
    static WriteBuffers gather(const Sequence& buffers) {
        WriteBuffers out;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && out.size() < 16; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() != 0) out.push_back(b);
        }
        return out;
    }

    template <typename Buffer, typename Sequence>
    static Buffer firstBuffer(const Sequence& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            Buffer b(*it);
            if (b.size() != 0) return b;
        }
        return Buffer();
    }
};

// Connects to `host`:`port` ("http" or "https" `scheme`) on `executor`,
// giving up at `deadline` (an error of kind timedOut). `executor` must be
// an I/O context run by one thread (a proxy connection's, or the HTTP
// client's own for one exchange). Errors read like "dial tcp host:port:
// Connection refused" or "tls: certificate verify failed (host):
// certificate signed by unknown authority" (the OpenSSL build words the
// reason its own way).
boost::asio::awaitable<Result<std::unique_ptr<UpstreamStream>>> connectUpstream(
    boost::asio::any_io_executor executor, std::string scheme, std::string host, std::string port,
    UpstreamDeadline deadline);

} // namespace morvia::platform
