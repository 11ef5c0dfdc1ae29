// The loopback reverse proxy between the web view and the site.
//
// Listens on 127.0.0.1 with a port the system picks. It answers only
// requests whose Host is its own address and that carry the per-launch
// access cookie; the web view gets that cookie (HttpOnly, SameSite=Lax, never
// visible to page script) by opening the one-time bootstrap URL once, and the
// client's own requests attach it through desktopProxyRequest(). The cookie is
// removed before anything is forwarded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "net/http_client.h"

namespace morvia::proxy {

class ProxyState;

inline constexpr std::string_view kProxyAccessCookieName = "morvia_desktop_access";
inline constexpr std::string_view kProxyBootstrapPath = "/__desktop/bootstrap";
// The body (followed by a line feed) of every answer the proxy itself gives
// for a failure of the site or of its own road to it. With status 502 it
// means the site could not be reached or did not answer; the client's own
// background requests read it so.
inline constexpr std::string_view kProxyErrorBody = "Morvia desktop proxy error.";

struct DesktopProxyHandle {
    std::string url;          // "http://127.0.0.1:PORT"
    std::string address;      // "127.0.0.1:PORT"
    std::string accessCookie; // "morvia_desktop_access=<secret>", a Cookie header pair
    // Opened once by the web view: sets the access cookie and redirects to
    // `next` (a local path). Valid for a single use.
    std::string bootstrapURL;
    // Stops accepting at once, closes idle connections, lets open requests
    // finish for at most 2 seconds, then closes everything. Call once.
    std::function<void()> shutdown;
};

// What the proxy bounds, so that no client, page or site can make it hold
// connections or memory without end. Tests shorten the times.
// How long a WebSocket tunnel stays open once one side has ended its
// sending and the other has not: long enough for a closing handshake and
// the last messages behind it, short enough that a peer that never ends its
// side holds no connection.
inline constexpr std::chrono::seconds kTunnelHalfClosedLimit{30};

struct ProxyLimits {
    // A client must send a whole request header this soon after connecting
    // or after its first byte, and a kept-alive connection may idle this
    // long between requests; either then closes. While a body moves, each
    // read or write of the client's side may take the idle time.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
    // Name lookup, TCP connect and TLS handshake towards the site together.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
    // A larger request header is answered 431; a larger answer header 502.
    size_t requestHeaderLimit = 64 * 1024;
    size_t responseHeaderLimit = 64 * 1024;
    // A larger page streams through without the desktop markup.
    size_t markupBodyLimit = 16 * 1024 * 1024;
    // A larger sign-in form is forwarded without being captured.
    size_t loginFormLimit = 1024 * 1024;
    // A tunnel with one direction ended closes this long after that end.
    std::chrono::milliseconds tunnelHalfClosedLimit = kTunnelHalfClosedLimit;
    // The offline page's "is the site back?" is answered from the last
    // check for this long (a page may ask without limit).
    std::chrono::milliseconds reachableAnswerKept = std::chrono::seconds(2);
};

// Starts the proxy for `upstream` (used in local mode; hosted mode resolves
// the current community per request), working on `state`
// (proxy/proxy_state.h), which must outlive it. `quitting` (optional) turns
// true once the client quits: the sign-in the offline page starts ends
// early then. Error: "could not start local desktop proxy: %w".
Result<DesktopProxyHandle> startDesktopProxy(ProxyState& state, std::string_view upstream,
                                             const ProxyLimits& limits = {},
                                             const std::atomic<bool>* quitting = nullptr);

// A request to the proxy at `proxyURL` ("http://127.0.0.1:PORT") for `path`,
// carrying the access cookie (a DesktopProxyHandle's), for the client's own
// background requests.
net::HttpRequest desktopProxyRequest(std::string_view proxyURL, std::string_view accessCookie, std::string method,
                                     std::string_view path);

} // namespace morvia::proxy
