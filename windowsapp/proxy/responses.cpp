#include "proxy/responses.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/log.h"
#include "proxy/forward_rules.h"
#include "proxy/shell_markup.h"
#include "proxy/tunnel.h"

namespace morvia::proxy {
namespace {

using tcp = asio::ip::tcp;

// A connection keeps at most this much page storage for its next page.
constexpr size_t kKeptPageCapacity = 1024 * 1024;
// Page storage grows by at least this much per read.
constexpr size_t kPageReadStep = 64 * 1024;
// A lingering close drains for at most this long or this many bytes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

// A response body of a few pieces sent in one gathered write with its
// header: a page's own bytes around the desktop markup, never joined into
// one string. The buffers must outlive the write.
struct PiecesBody {
    using value_type = std::array<asio::const_buffer, 5>;
    static std::uint64_t size(const value_type& pieces) { return asio::buffer_size(pieces); }
    class writer {
    public:
        using const_buffers_type = value_type;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& pieces) : pieces_(pieces) {}
        void init(boost::system::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            if (sent_) return boost::none;
            sent_ = true;
            return std::pair<const_buffers_type, bool>{pieces_, false};
        }

    private:
        const value_type& pieces_;
        bool sent_ = false;
    };
};

// However a page ends, its connection keeps a bounded amount of storage.
struct KeepBounded {
    std::string& storage;
    ~KeepBounded() {
        if (storage.size() > kKeptPageCapacity) std::string().swap(storage);
    }
};

} // namespace

awaitable<bool> reply(ProxyContext& ctx, Connection& conn, const RequestParser& p,
                      http::response<http::string_body> res) {
    const bool keep = p.get().keep_alive() && p.is_done() && !ctx.stopping();
    res.version(11);
    res.keep_alive(keep);
    res.prepare_payload();
    http::serializer<false, http::string_body> sr{res};
    const auto ec = co_await writeTo(conn.client, sr, conn.idleTimeout);
    co_return !ec && keep;
}

http::response<http::string_body> textResponse(http::status status, std::string_view text) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(text) + "\n";
    return res;
}

awaitable<bool> replyText(ProxyContext& ctx, Connection& conn, const RequestParser& p, http::status status,
                          std::string_view text) {
    co_return co_await reply(ctx, conn, p, textResponse(status, text));
}

awaitable<void> replyAndClose(Connection& conn, http::status status, std::string_view text) {
    auto res = textResponse(status, text);
    res.keep_alive(false);
    res.prepare_payload();
    armClient(conn.client, conn.idleTimeout);
    auto [ec, n] = co_await http::async_write(conn.client, res, withErrorCode);
    if (ec) co_return;
    // Closing with the rest of the request unread would reset the
    // connection, and the client might lose the answer with it: stop
    // sending, then drain for a moment (a bounded lingering close).
    boost::system::error_code ignored;
    conn.client.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn.client.expires_after(kLingerTime);
    auto& buf = conn.relay();
    for (size_t drained = 0; drained < kLingerBytes;) {
        auto [rec, rn] = co_await conn.client.async_read_some(asio::buffer(buf), withErrorCode);
        if (rec) break;
        drained += rn;
    }
    disarmClient(conn.client);
}

awaitable<bool> sendHeadOnly(Connection& conn, ResponseParser& rp, Reuse reuse) {
    http::response<http::empty_body> head{std::move(rp.get().base())};
    head.version(11);
    head.keep_alive(reuse.client);
    http::serializer<false, http::empty_body> sr{head};
    const auto ec = co_await writeTo(conn.client, sr, conn.idleTimeout, true);
    if (!(reuse.upstream && rp.is_done())) conn.dropUpstream();
    co_return !ec && reuse.client;
}

awaitable<bool> sendStreamed(Connection& conn, ResponseParser& rp, Reuse reuse, std::string_view prefix) {
    auto& res = rp.get();
    res.version(11);
    res.keep_alive(reuse.client);
    if (auto length = rp.content_length()) res.content_length(*length);
    else res.chunked(true);
    http::serializer<false, http::buffer_body> sr{res};
    // When body bytes are already at hand, the header goes out with the
    // first of them in one write (one segment for a small answer);
    // otherwise it goes alone now, so the page sees the answer begin even
    // when the site is slow to send the body.
    if (prefix.empty() && conn.upstreamBuffer.size() == 0 && !rp.is_done()) {
        if (co_await writeTo(conn.client, sr, conn.idleTimeout, true)) {
            conn.dropUpstream();
            co_return false;
        }
    }
    const auto ec = co_await relayBody(*conn.upstream, conn.upstreamBuffer, rp, conn.client, sr, conn.relay(),
                                       conn.idleTimeout, prefix);
    if (ec || !reuse.upstream) conn.dropUpstream();
    co_return !ec && reuse.client;
}

awaitable<bool> sendWithMarkup(ProxyContext& ctx, Connection& conn, ResponseParser& rp, Reuse reuse) {
    auto& res = rp.get();
    const size_t limit = ctx.limits.markupBodyLimit;
    if (auto announced = rp.content_length(); announced && *announced > limit) {
        logf("desktop proxy shell markup skipped: the page is larger than {} bytes", limit);
        co_return co_await sendStreamed(conn, rp, reuse, {});
    }
    // Read straight into the connection's page storage, grown as bytes
    // arrive (never sized from what the site announces) and kept for the
    // next page, so a page costs no allocation and no copy here.
    std::string& storage = conn.page;
    size_t used = 0;
    KeepBounded keepBounded{storage};
    while (!rp.is_done()) {
        if (storage.size() - used < kPageReadStep) {
            storage.resize(std::min(std::max(storage.size() * 2, used + kPageReadStep), limit + kPageReadStep));
        }
        res.body().data = storage.data() + used;
        res.body().size = storage.size() - used;
        auto [ec, n] = co_await http::async_read(*conn.upstream, conn.upstreamBuffer, rp, withErrorCode);
        if (ec && ec != http::error::need_buffer) {
            // Nothing was sent yet; the page cannot be completed.
            logf("desktop proxy shell markup injection failed: {}", ec.message());
            conn.dropUpstream();
            co_return false;
        }
        used = storage.size() - res.body().size;
        if (used > limit) {
            // What was read goes first, the rest streams behind it.
            logf("desktop proxy shell markup skipped: the page is larger than {} bytes", limit);
            co_return co_await sendStreamed(conn, rp, reuse, std::string_view(storage.data(), used));
        }
    }
    http::response<PiecesBody> page{std::move(res.base())};
    size_t length = 0;
    const auto pieces = desktopShellMarkupPieces(std::string_view(storage.data(), used));
    for (size_t i = 0; i < pieces.size(); ++i) {
        page.body()[i] = asio::buffer(pieces[i].data(), pieces[i].size());
        length += pieces[i].size();
    }
    // Validators of the site's bytes no longer describe these.
    if (auto it = page.find(http::field::etag); it != page.end()) {
        const std::string weak = weakenEntityTag(it->value());
        if (!setSafe(page, http::field::etag, weak)) page.erase(http::field::etag);
    }
    page.erase(http::field::content_md5);
    page.erase("Digest");
    page.erase("Repr-Digest");
    page.erase("Content-Digest");
    page.version(11);
    page.keep_alive(reuse.client);
    page.content_length(length);
    if (!reuse.upstream) conn.dropUpstream();
    http::serializer<false, PiecesBody> sr{page};
    const auto ec = co_await writeTo(conn.client, sr, conn.idleTimeout);
    co_return !ec && reuse.client;
}

awaitable<bool> sendSwitchingProtocols(ProxyContext& ctx, Connection& conn, ResponseParser& rp,
                                      const std::string& protocol) {
    http::response<http::empty_body> head{std::move(rp.get().base())};
    head.set(http::field::connection, "Upgrade");
    if (!protocol.empty()) setSafe(head, http::field::upgrade, protocol);
    http::serializer<false, http::empty_body> sr{head};
    auto [ec, n] = co_await http::async_write_header(conn.client, sr, withErrorCode);
    if (ec) {
        conn.dropUpstream();
        co_return false;
    }
    co_await tunnel(conn, ctx.limits.tunnelHalfClosedLimit);
    co_return false;
}

} // namespace morvia::proxy
