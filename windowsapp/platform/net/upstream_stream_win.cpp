// The Windows upstream stream: plain TCP, or TLS through SSPI/Schannel.
//
// Schannel only transforms bytes; this file moves them. A TLS connection is
// a TlsCore shared between the stream object the proxy owns and the socket
// operations in flight, so that a stream destroyed with a read or write
// still pending (the proxy drops an upstream by closing and freeing it)
// leaves those operations something valid to complete on. Everything in a
// core runs on the connection's single-threaded executor.
#include "platform/net/upstream_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// SCH_CREDENTIALS and TLS_PARAMETERS (schannel.h declares them only with this).
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <security.h>
#include <subauth.h>
#include <schannel.h>
#include <sspi.h>

#include "platform/net/tls_certificate_win.h"
#include "platform/net/network_proxy.h"
#include "platform/net/upstream_tcp.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {


constexpr DWORD kContextRequest = ISC_REQ_STREAM | ISC_REQ_CONFIDENTIALITY | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_SEQUENCE_DETECT | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR;

// TLS record content type of an alert (the first byte of a record header).
constexpr unsigned char kAlertRecord = 21;

// Ciphertext waiting for Schannel never needs to exceed one record plus the
// bytes of the next read; a handshake message that does not fit here is
// not one a web server sends.
constexpr std::size_t kMaxIncoming = 1 << 20;

// Plaintext one write encrypts at most; async_write comes back for the rest.
constexpr std::size_t kMaxWriteChunk = 256 * 1024;

// Errors of the TLS layer itself: SECURITY_STATUS values, and a connection
// that ended inside a record.
constexpr int kTruncated = 1;

std::string securityStatusText(SECURITY_STATUS status) {
    std::string text = std::system_category().message(static_cast<int>(status));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty() || text.starts_with("Unknown error")) text = "security error";
    return fmt::format("{} (0x{:08x})", text, static_cast<unsigned long>(status));
}

class SchannelCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "schannel"; }
    std::string message(int code) const override {
        if (code == kTruncated) return "connection closed in the middle of a TLS record";
        return securityStatusText(static_cast<SECURITY_STATUS>(code));
    }
};

const boost::system::error_category& schannelCategory() {
    static const SchannelCategory category;
    return category;
}

boost::system::error_code schannelError(SECURITY_STATUS status) {
    return {static_cast<int>(status), schannelCategory()};
}

// The process's one client credential: no client certificate, TLS 1.2 and
// 1.3, no validation by Schannel (tls_certificate_win.h does it). Sharing
// it lets Schannel resume sessions. Acquired on first use, kept for the
// life of the process; thread-safe.
//
// SCH_CREDENTIALS first: current Windows offers TLS 1.3 only through it.
// Releases that predate it refuse the structure, and get SCHANNEL_CRED.
// Whatever a system makes of these, the handshake's outcome is checked
// again (negotiatedProtocolProblem), so nothing below TLS 1.2 is used.
Result<CredHandle*> clientCredential() {
    static CredHandle handle{};
    static const Status acquired = []() -> Status {
        constexpr DWORD kWanted = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        auto acquire = [](void* cred) {
            TimeStamp expiry{};
            return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                             nullptr, cred, nullptr, nullptr, &handle, &expiry);
        };
        TLS_PARAMETERS parameters{};
        parameters.grbitDisabledProtocols = static_cast<DWORD>(~kWanted);
        SCH_CREDENTIALS modern{};
        modern.dwVersion = SCH_CREDENTIALS_VERSION;
        modern.dwFlags = kFlags;
        modern.cTlsParameters = 1;
        modern.pTlsParameters = &parameters;
        SECURITY_STATUS status = acquire(&modern);
        if (status != SEC_E_OK) {
            auto legacy = [&](DWORD protocols) {
                SCHANNEL_CRED cred{};
                cred.dwVersion = SCHANNEL_CRED_VERSION;
                cred.grbitEnabledProtocols = protocols;
                cred.dwFlags = kFlags;
                return acquire(&cred);
            };
            status = legacy(kWanted);
            // Windows releases without TLS 1.3 may refuse the whole set.
            if (status == SEC_E_ALGORITHM_MISMATCH) status = legacy(SP_PROT_TLS1_2_CLIENT);
        }
        if (status != SEC_E_OK) return fail("tls: could not acquire client credentials: " + securityStatusText(status));
        return {};
    }();
    if (!acquired) return fail(acquired.error());
    return &handle;
}

// Why the established connection's protocol is refused (below TLS 1.2, or
// not reported), or nothing.
std::optional<std::string> negotiatedProtocolProblem(CtxtHandle* context) {
    SecPkgContext_ConnectionInfo info{};
    const SECURITY_STATUS status = QueryContextAttributesW(context, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK) return "the negotiated protocol is unknown: " + securityStatusText(status);
    if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
        return fmt::format("protocol 0x{:x} is older than TLS 1.2", static_cast<unsigned>(info.dwProtocol));
    }
    return std::nullopt;
}

// Bytes an SSPI call allocated (ISC_REQ_ALLOCATE_MEMORY), freed on scope exit.
struct ContextBuffer {
    SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
    ContextBuffer() = default;
    ContextBuffer(const ContextBuffer&) = delete;
    ContextBuffer& operator=(const ContextBuffer&) = delete;
    ~ContextBuffer() {
        if (buffer.pvBuffer) FreeContextBuffer(buffer.pvBuffer);
    }
    std::vector<char> take() const {
        if (!buffer.pvBuffer || buffer.cbBuffer == 0) return {};
        const auto* p = static_cast<const char*>(buffer.pvBuffer);
        return {p, p + buffer.cbBuffer};
    }
};

// One TLS connection's state. Owned jointly by the stream object and the
// socket operations in flight; used only on the connection's executor.
class TlsCore : public std::enable_shared_from_this<TlsCore> {
public:
    using Completion = UpstreamStream::Completion;
    using WriteBuffers = UpstreamStream::WriteBuffers;

    TlsCore(tcp::socket socket, CredHandle* credential, std::wstring serverName)
        : socket(std::move(socket)), credential(credential), serverName(std::move(serverName)) {
        incoming.resize(32 * 1024);
    }
    ~TlsCore() {
        if (haveContext) DeleteSecurityContext(&context);
        if (serverCertificate) CertFreeCertificateContext(serverCertificate);
    }
    TlsCore(const TlsCore&) = delete;
    TlsCore& operator=(const TlsCore&) = delete;

    // One InitializeSecurityContextW step over the ciphertext in `incoming`
    // (none on the first call). Consumed input leaves `incoming`; what
    // Schannel did not use (SECBUFFER_EXTRA) stays at its front. The token
    // to send, if any, goes to `output`.
    SECURITY_STATUS step(std::vector<char>& output) {
        SecBuffer in[2] = {{static_cast<unsigned long>(incomingLength), SECBUFFER_TOKEN, incoming.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        ContextBuffer token;
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token.buffer};
        DWORD granted = 0;
        TimeStamp expiry{};
        const bool first = !haveContext;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            credential, first ? nullptr : &context, serverName.data(), kContextRequest, 0, 0, first ? nullptr : &inDesc,
            0, &context, &outDesc, &granted, &expiry);
        if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) haveContext = true;
        // With ISC_REQ_EXTENDED_ERROR a failure may carry an alert to send.
        output = token.take();
        // Incomplete input stays for the next call with more; so does all of
        // it when the server asked for a client certificate (the call is
        // repeated on the same bytes).
        if (!first && status != SEC_E_INCOMPLETE_MESSAGE && status != SEC_I_INCOMPLETE_CREDENTIALS) {
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= incomingLength) {
                keepTail(in[1].cbBuffer);
            } else if (!FAILED(status)) {
                incomingLength = 0;
            }
        }
        return status;
    }

    // After a completed handshake: record sizes and the certificate.
    Status established() {
        SECURITY_STATUS status = QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes);
        if (status != SEC_E_OK) return fail("tls: could not read the record sizes: " + securityStatusText(status));
        PCCERT_CONTEXT certificate = nullptr;
        status = QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
        if (status != SEC_E_OK || !certificate) {
            return fail("tls: the server sent no certificate: " + securityStatusText(status));
        }
        if (serverCertificate) CertFreeCertificateContext(serverCertificate);
        serverCertificate = certificate;
        const std::size_t record = sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer;
        if (incoming.size() < record * 2) incoming.resize(record * 2);
        return {};
    }

    // Room at the end of `incoming` for one more read; false when a single
    // record or handshake message would outgrow kMaxIncoming.
    bool makeRoom() {
        if (incomingLength < incoming.size()) return true;
        if (incoming.size() >= kMaxIncoming) return false;
        incoming.resize(std::min(kMaxIncoming, incoming.size() * 2));
        return true;
    }
    asio::mutable_buffer freeSpace() { return asio::buffer(incoming.data() + incomingLength, incoming.size() - incomingLength); }

    // --- reading ---------------------------------------------------------

    void read(asio::mutable_buffer buffer, Completion done) {
        if (reading) {
            complete(std::move(done), asio::error::in_progress, 0);
            return;
        }
        reading = true;
        readBuffer = buffer;
        readDone = std::move(done);
        advanceRead();
    }

    // Hands out plaintext, decrypts what has arrived, or reads more.
    void advanceRead() {
        for (;;) {
            if (readBuffer.size() == 0) return finishRead({}, 0);
            if (closed) return finishRead(asio::error::operation_aborted, 0);
            if (plainOffset < plain.size()) {
                const std::size_t n = std::min(readBuffer.size(), plain.size() - plainOffset);
                std::memcpy(readBuffer.data(), plain.data() + plainOffset, n);
                plainOffset += n;
                return finishRead({}, n);
            }
            if (readFailure) return finishRead(readFailure, 0);
            if (peerClosed) return finishRead(asio::error::eof, 0);
            if (!(renegotiating ? renegotiateStep() : decryptRecord())) break;
        }
        if (!makeRoom()) {
            readFailure = asio::error::message_size;
            return finishRead(readFailure, 0);
        }
        socket.async_read_some(freeSpace(), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            self->onSocketRead(ec, n);
        });
    }

    void onSocketRead(boost::system::error_code ec, std::size_t n) {
        incomingLength += n;
        if (ec == asio::error::eof) {
            // A TCP close between records without close_notify reads as the
            // end of the stream (HTTP framing catches a body cut short); one
            // inside a record, or inside a renegotiation, is an error.
            readFailure = incomingLength > 0 || renegotiating ? boost::system::error_code(kTruncated, schannelCategory())
                                                              : boost::system::error_code(asio::error::eof);
        } else if (ec) {
            readFailure = ec;
        }
        advanceRead();
    }

    // Decrypts the record at the front of `incoming`. False when a whole
    // record has not arrived yet; true when something changed (plaintext,
    // end of stream, a failure, a renegotiation to run).
    bool decryptRecord() {
        if (incomingLength == 0) return false;
        const auto recordType = static_cast<unsigned char>(incoming[0]);
        SecBuffer buffers[4] = {{static_cast<unsigned long>(incomingLength), SECBUFFER_DATA, incoming.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = DecryptMessage(&context, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const auto& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && !data) data = &b;
            if (b.BufferType == SECBUFFER_EXTRA && !extra) extra = &b;
        }
        if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE) {
            // Decrypted in place: copy the plaintext out before the extra
            // bytes move to the front.
            plain.clear();
            plainOffset = 0;
            if (data && data->cbBuffer > 0) {
                const auto* p = static_cast<const char*>(data->pvBuffer);
                plain.assign(p, p + data->cbBuffer);
            } else if (status == SEC_E_OK && recordType == kAlertRecord) {
                // Wine reports the peer's close_notify as an alert record that
                // decrypts to nothing rather than as SEC_I_CONTEXT_EXPIRED.
                peerClosed = true;
            }
            if (extra && extra->cbBuffer > 0 && extra->cbBuffer <= incomingLength) keepTail(extra->cbBuffer);
            else incomingLength = 0;
            // TLS 1.3 post-handshake messages (session tickets, key updates)
            // and TLS 1.2 renegotiation go back through the handshake call,
            // starting with the bytes after the record.
            if (status == SEC_I_RENEGOTIATE) {
                renegotiating = true;
                renegotiationStarted = false;
                exchangedTokens = false;
            }
            return true;
        }
        if (status == SEC_I_CONTEXT_EXPIRED) {
            peerClosed = true;
            incomingLength = 0;
            return true;
        }
        readFailure = schannelError(status);
        return true;
    }

    // One step of a renegotiation the server asked for. Its first step runs
    // on whatever followed the record that asked (maybe nothing); later
    // ones wait for more of the server's handshake. Same return as
    // decryptRecord().
    bool renegotiateStep() {
        if (renegotiationStarted && incomingLength == 0) return false;
        renegotiationStarted = true;
        std::vector<char> token;
        const SECURITY_STATUS status = step(token);
        if (!token.empty()) {
            exchangedTokens = true;
            enqueue(std::move(token), nullptr, 0);
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
        if (status == SEC_I_CONTINUE_NEEDED) return incomingLength > 0;
        if (status != SEC_E_OK) {
            readFailure = schannelError(status);
            return true;
        }
        renegotiating = false;
        // Bytes left over after the handshake messages are records again.
        if (!afterRenegotiation()) readFailure = schannelError(SEC_E_CERT_UNKNOWN);
        return true;
    }

    // A renegotiation must not swap the certificate that was verified: the
    // new one must be the same encoding, byte for byte.
    bool afterRenegotiation() {
        if (QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) return false;
        if (!exchangedTokens) return true;
        PCCERT_CONTEXT now = nullptr;
        if (QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &now) != SEC_E_OK || !now) return false;
        const bool same = sameCertificate(serverCertificate, now);
        CertFreeCertificateContext(now);
        return same;
    }

    void finishRead(boost::system::error_code ec, std::size_t n) {
        reading = false;
        readBuffer = {};
        complete(std::move(readDone), ec, n);
    }

    // --- writing ---------------------------------------------------------

    void write(const WriteBuffers& buffers, Completion done) {
        if (closed || !socket.is_open()) return complete(std::move(done), asio::error::bad_descriptor, 0);
        if (sendShut) return complete(std::move(done), asio::error::shut_down, 0);
        if (writeFailure) return complete(std::move(done), writeFailure, 0);
        std::size_t total = 0;
        for (const auto& b : buffers) total += b.size();
        if (total == 0) return complete(std::move(done), {}, 0);
        const std::size_t take = std::min(total, kMaxWriteChunk);

        std::vector<char> out;
        const std::size_t perRecord = sizes.cbMaximumMessage;
        out.reserve(take + (take / perRecord + 1) * (sizes.cbHeader + sizes.cbTrailer));
        auto buffer = buffers.begin();
        std::size_t offsetInBuffer = 0;
        for (std::size_t left = take; left > 0;) {
            const std::size_t chunk = std::min(left, perRecord);
            const std::size_t start = out.size();
            out.resize(start + sizes.cbHeader + chunk + sizes.cbTrailer);
            char* header = out.data() + start;
            char* body = header + sizes.cbHeader;
            for (std::size_t copied = 0; copied < chunk;) {
                if (offsetInBuffer == buffer->size()) {
                    ++buffer;
                    offsetInBuffer = 0;
                    continue;
                }
                const std::size_t n = std::min(chunk - copied, buffer->size() - offsetInBuffer);
                std::memcpy(body + copied, static_cast<const char*>(buffer->data()) + offsetInBuffer, n);
                copied += n;
                offsetInBuffer += n;
            }
            SecBuffer parts[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, header},
                                  {static_cast<unsigned long>(chunk), SECBUFFER_DATA, body},
                                  {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, body + chunk},
                                  {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
            const SECURITY_STATUS status = EncryptMessage(&context, 0, &desc, 0);
            if (status != SEC_E_OK) {
                writeFailure = schannelError(status);
                return complete(std::move(done), writeFailure, 0);
            }
            // The trailer may come out shorter than its maximum.
            out.resize(start + parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
            left -= chunk;
        }
        enqueue(std::move(out), std::move(done), take);
    }

    // Ciphertext leaves in order through one socket write at a time: the
    // caller's records and the handshake tokens of a renegotiation.
    void enqueue(std::vector<char> bytes, Completion done, std::size_t plainBytes) {
        outgoing.push_back({std::move(bytes), std::move(done), plainBytes});
        pumpWrites();
    }

    void pumpWrites() {
        if (sending || outgoing.empty()) return;
        if (writeFailure || closed) {
            const auto ec = writeFailure ? writeFailure : boost::system::error_code(asio::error::operation_aborted);
            for (auto& item : outgoing) {
                if (item.done) complete(std::move(item.done), ec, 0);
            }
            outgoing.clear();
            return;
        }
        sending = true;
        asio::async_write(socket, asio::buffer(outgoing.front().bytes),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->sending = false;
                              Outgoing item = std::move(self->outgoing.front());
                              self->outgoing.pop_front();
                              if (ec && !self->writeFailure) self->writeFailure = ec;
                              if (item.done) self->complete(std::move(item.done), ec, ec ? 0 : item.plainBytes);
                              self->pumpWrites();
                          });
    }

    // --- closing ---------------------------------------------------------

    // Sends close_notify if the socket takes it at once, then closes. Never
    // waits: pending operations complete with operation_aborted.
    void close() {
        if (closed) return;
        closed = true;
        if (established_ && !sendShut && !sending && socket.is_open() && !readFailure && !writeFailure) {
            const std::vector<char> alert = closeNotify();
            boost::system::error_code ec;
            socket.non_blocking(true, ec);
            if (!ec && !alert.empty()) socket.write_some(asio::buffer(alert), ec);
        }
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // Ends the sending side: close_notify queued behind the writes already
    // queued, then the socket's FIN. Decrypting goes on after it (until the
    // server's own close_notify). In the middle of a renegotiation Schannel
    // gets no say: the FIN goes alone.
    void shutdownSend(std::function<void(boost::system::error_code)> done) {
        auto finish = [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec, std::size_t) {
            if (!ec && !self->closed) self->socket.shutdown(tcp::socket::shutdown_send, ec);
            else if (!ec) ec = asio::error::operation_aborted;
            done(ec);
        };
        if (closed || !socket.is_open()) return complete(std::move(finish), asio::error::bad_descriptor, 0);
        if (writeFailure) return complete(std::move(finish), writeFailure, 0);
        if (sendShut) return complete(std::move(finish), {}, 0);
        sendShut = true;
        std::vector<char> alert;
        if (established_ && !renegotiating) alert = closeNotify();
        if (alert.empty()) return complete(std::move(finish), {}, 0);
        enqueue(std::move(alert), std::move(finish), 0);
    }

    // The close_notify alert to send, or nothing when Schannel gives none.
    std::vector<char> closeNotify() {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
        if (ApplyControlToken(&context, &controlDesc) != SEC_E_OK) return {};
        ContextBuffer token;
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token.buffer};
        DWORD granted = 0;
        TimeStamp expiry{};
        const SECURITY_STATUS status = InitializeSecurityContextW(credential, &context, serverName.data(),
                                                                  kContextRequest, 0, 0, nullptr, 0, &context,
                                                                  &outDesc, &granted, &expiry);
        if (FAILED(status)) return {};
        return token.take();
    }

    bool usable() const {
        return socket.is_open() && !closed && !sendShut && !peerClosed && !readFailure && !writeFailure;
    }

    // Posted, never run inside the call that started the operation.
    void complete(Completion done, boost::system::error_code ec, std::size_t n) {
        asio::post(socket.get_executor(), [done = std::move(done), ec, n] { done(ec, n); });
    }

    void keepTail(std::size_t tail) {
        std::memmove(incoming.data(), incoming.data() + incomingLength - tail, tail);
        incomingLength = tail;
    }

    tcp::socket socket;
    CredHandle* credential;
    std::wstring serverName;
    CtxtHandle context{};
    bool haveContext = false;
    bool established_ = false;
    SecPkgContext_StreamSizes sizes{};
    PCCERT_CONTEXT serverCertificate = nullptr;

    // Ciphertext received and not yet consumed by Schannel.
    std::vector<char> incoming;
    std::size_t incomingLength = 0;
    // Plaintext decrypted and not yet handed out.
    std::vector<char> plain;
    std::size_t plainOffset = 0;

    bool reading = false;
    asio::mutable_buffer readBuffer;
    Completion readDone;
    bool peerClosed = false;
    bool renegotiating = false;
    bool renegotiationStarted = false;
    bool exchangedTokens = false;
    boost::system::error_code readFailure;

    struct Outgoing {
        std::vector<char> bytes;
        Completion done;
        std::size_t plainBytes = 0;
    };
    std::deque<Outgoing> outgoing;
    bool sending = false;
    boost::system::error_code writeFailure;
    bool sendShut = false; // close_notify queued or sent: no more writes
    bool closed = false;
};

class SchannelUpstream final : public UpstreamStream {
public:
    explicit SchannelUpstream(std::shared_ptr<TlsCore> core) : core_(std::move(core)) {}
    ~SchannelUpstream() override { core_->close(); }
    executor_type get_executor() override { return core_->socket.get_executor(); }
    void close() override { core_->close(); }
    bool isOpen() const override { return core_->usable(); }

protected:
    void readSome(asio::mutable_buffer b, Completion done) override { core_->read(b, std::move(done)); }
    void writeSome(const WriteBuffers& b, Completion done) override { core_->write(b, std::move(done)); }
    void shutdownSend(std::function<void(boost::system::error_code)> done) override {
        core_->shutdownSend(std::move(done));
    }

private:
    std::shared_ptr<TlsCore> core_;
};

// Runs the client handshake on `core`'s socket. Errors are the message
// after "tls: handshake with host:port failed: ".
asio::awaitable<Status> handshake(TlsCore& core) {
    bool retriedCredentials = false;
    for (;;) {
        std::vector<char> token;
        const SECURITY_STATUS status = core.step(token);
        if (!token.empty()) {
            auto [ec, n] = co_await asio::async_write(core.socket, asio::buffer(token), withErrorCode);
            if (ec && !FAILED(status)) co_return fail(ec.message());
        }
        if (status == SEC_E_OK) co_return Status{};
        if (status == SEC_I_INCOMPLETE_CREDENTIALS && !retriedCredentials) {
            // The server asked for a client certificate; go on without one.
            retriedCredentials = true;
            continue;
        }
        if (status == SEC_I_CONTINUE_NEEDED && core.incomingLength > 0) continue;
        if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) {
            co_return fail(securityStatusText(status));
        }
        if (!core.makeRoom()) co_return fail("handshake message too large");
        auto [ec, n] = co_await core.socket.async_read_some(core.freeSpace(), withErrorCode);
        if (ec == asio::error::eof) co_return fail("connection closed by the server");
        if (ec) co_return fail(ec.message());
        core.incomingLength += n;
    }
}

// The certificate check on a thread of its own (it may block; see
// certificateProblem), awaited until `deadline`; an error of kind timedOut
// when it came first. The check owns a copy of the certificate and its
// result record, so it may outlive the wait.
asio::awaitable<Result<std::optional<std::string>>> checkCertificate(asio::any_io_executor executor,
                                                                     PCCERT_CONTEXT certificate, std::wstring host,
                                                                     UpstreamDeadline deadline) {
    auto problem = std::make_shared<std::optional<std::string>>();
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext(certificate);
    // Named before the co_await: g++ 12 mishandles a temporary closure
    // passed straight into a coroutine call.
    std::function<void()> work = [problem, copy, host = std::move(host)] {
        *problem = certificateProblem(copy, host);
        CertFreeCertificateContext(copy);
    };
    const bool finished = co_await runBlockingUntil(executor, deadline, std::move(work));
    if (!finished) co_return fail(Error("time limit exceeded", Error::Kind::timedOut));
    co_return std::move(*problem);
}

asio::awaitable<Result<std::unique_ptr<UpstreamStream>>> connectTls(asio::any_io_executor executor,
                                                                     tcp::socket socket, const std::string& host,
                                                                     const std::string& where,
                                                                     UpstreamDeadline deadline) {
    auto credential = clientCredential();
    if (!credential) co_return fail(credential.error());
    auto wideHost = toWide(host);
    if (!wideHost) co_return fail(fmt::format("tls: invalid server name {}", host));
    auto core = std::make_shared<TlsCore>(std::move(socket), *credential, *wideHost);

    std::optional<Status> shaken;
    bool expired = false;
    {
        // A server that accepts and never answers the handshake is closed
        // at the deadline.
        DeadlineGuard guard(executor, deadline, [&core] {
            boost::system::error_code ignored;
            core->socket.close(ignored);
        });
        shaken.emplace(co_await handshake(*core));
        expired = guard.fired();
    }
    if (expired) {
        co_return fail(Error(fmt::format("tls: handshake with {}: time limit exceeded", where), Error::Kind::timedOut));
    }
    if (!*shaken) co_return fail(fmt::format("tls: handshake with {} failed: {}", where, shaken->error().message()));
    if (auto ok = core->established(); !ok) co_return fail(ok.error());
    if (auto old = negotiatedProtocolProblem(&core->context)) {
        co_return fail(fmt::format("tls: handshake with {}: {}", where, *old));
    }

    auto problem = co_await checkCertificate(executor, core->serverCertificate, *wideHost, deadline);
    if (!problem) {
        co_return fail(Error(fmt::format("tls: handshake with {}: certificate check: time limit exceeded", where),
                             Error::Kind::timedOut));
    }
    if (*problem) co_return fail(fmt::format("tls: certificate verify failed ({}): {}", host, **problem));
    core->established_ = true;
    co_return std::unique_ptr<UpstreamStream>(std::make_unique<SchannelUpstream>(std::move(core)));
}

} // namespace

asio::awaitable<Result<std::unique_ptr<UpstreamStream>>> connectUpstream(asio::any_io_executor executor,
                                                                          std::string scheme, std::string host,
                                                                          std::string port, UpstreamDeadline deadline) {
    if (scheme != "http" && scheme != "https") co_return fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));
    auto socket = co_await dialRoute(executor, scheme, host, port, deadline);
    if (!socket) co_return fail(socket.error());
    if (scheme == "http") co_return makeTcpUpstream(std::move(*socket));
    co_return co_await connectTls(executor, std::move(*socket), host, host + ":" + port, deadline);
}

} // namespace morvia::platform
