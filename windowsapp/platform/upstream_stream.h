// The proxy's connection to the upstream site: a byte stream over TCP, or
// over TLS for https:// upstreams, that the portable HTTP code reads and
// writes through Asio's stream interface.
//
// TLS on Linux uses OpenSSL with the system CA store (SSL_CERT_FILE is
// honoured), peer and host-name verification and SNI. The Windows build
// does not carry a TLS implementation yet and refuses https:// upstreams
// with a clear error.
//
// Threading: a stream belongs to one proxy session at a time and is used
// from that session's strand only; completions run on the executor given at
// connect time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"

namespace morvia::platform {

class UpstreamStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using Completion = std::function<void(boost::system::error_code, std::size_t)>;

    virtual ~UpstreamStream() = default;
    virtual executor_type get_executor() = 0;

    // Asio AsyncReadStream / AsyncWriteStream. Each call transfers from or
    // to the first non-empty buffer of the sequence.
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
            [this](auto handler, boost::asio::const_buffer buffer) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                writeSome(buffer, [shared](boost::system::error_code ec, std::size_t n) { (*shared)(ec, n); });
            },
            token, firstBuffer<boost::asio::const_buffer>(buffers));
    }

    // Closes the connection at once; pending operations complete with an error.
    virtual void close() = 0;
    // Whether the connection may still be used for another exchange.
    virtual bool isOpen() const = 0;

protected:
    virtual void readSome(boost::asio::mutable_buffer buffer, Completion done) = 0;
    virtual void writeSome(boost::asio::const_buffer buffer, Completion done) = 0;

private:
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

// Connects to `host`:`port` ("http" or "https" `scheme`) on `executor`.
// Errors read like "dial tcp host:port: Connection refused" or
// "tls: certificate verify failed (host)".
boost::asio::awaitable<Result<std::unique_ptr<UpstreamStream>>> connectUpstream(
    boost::asio::any_io_executor executor, std::string scheme, std::string host, std::string port);

} // namespace morvia::platform
