// How the client's connections reach the web: directly, or through the HTTP
// proxy the system's settings (or the user's explicit choice) name for the
// address. Every connection the client makes goes through here: the local
// proxy's site connections and WebSockets, and the client's own HTTP
// requests (see upstream_stream.h).
//
// The system's settings: on Linux through GIO's GProxyResolver, which asks
// libproxy (the usual environment variables, the desktop's settings, PAC
// scripts through its JavaScript runner) or GNOME's own settings; on Windows
// through WinHTTP (the user's Internet settings: manual proxy and bypass
// list, automatic detection and the PAC address). Both can block (a PAC
// script is fetched and run), so lookups run off the caller's thread and
// their answers are kept for a short while.
//
// A proxy is reached with CONNECT for every connection, plain http included:
// the connection then carries the site's own requests unchanged, WebSockets
// included. A proxy that asks for sign-in (407) gets the strongest scheme
// it offers: Negotiate or NTLM with the signed-in user's own credentials
// (proxy_negotiate.h; nothing is asked), else Basic credentials from the
// configured source. The refusal's connection carries the next CONNECT
// when the proxy keeps it open (NTLM's challenge belongs to it). Schemes
// the client cannot answer end the attempt with an error that names them;
// a failed sign-in with the user's own credentials says why
// ("proxy h:p: sign-in with the user's own account failed: ...").
//
// Threading: configureNetworkProxy() and forgetProxyRoutes() may be called
// from any thread; a dial uses its caller's (single-threaded) executor.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace morvia::platform {

// An HTTP proxy, as host (a name, an IPv4 address or a bracketed IPv6
// address) and port.
struct ProxyServer {
    std::string host;
    std::string port;
    std::string hostPort() const { return host + ":" + port; }
    bool operator==(const ProxyServer&) const = default;
};

// One way to reach an address: directly (no proxy) or through `proxy`.
struct ProxyRoute {
    std::optional<ProxyServer> proxy;
    bool operator==(const ProxyRoute&) const = default;
};

// "http://host:port", "host:port" or "host" (port 8080, as browsers assume)
// as a proxy; "direct://" as no proxy. Errors name the text: another scheme
// (socks, https), a user name in the address (credentials are asked for,
// never taken from an address), an empty host, a bad port.
Result<ProxyRoute> parseProxyRoute(std::string_view text);

// "direct", or "http://host:port" (an IPv6 address in brackets): the form
// parseProxyRoute reads back and web engines take.
std::string proxyRouteText(const ProxyRoute& route);

// A proxy's request for sign-in, as the credential source sees it.
struct ProxyChallenge {
    ProxyServer proxy;
    std::string realm;
    // The credentials this source gave for the proxy were refused: ask the
    // user rather than give them again.
    bool refused = false;
};

struct ProxyCredentials {
    std::string user;
    std::string password;
};

// Where Basic credentials come from (a saved entry or the user, asked in a
// dialog). Called on a thread of its own and may block while the user
// answers; nothing means the user declined.
using ProxyCredentialSource = std::function<std::optional<ProxyCredentials>(const ProxyChallenge&)>;

struct NetworkProxyConfig {
    // "" for the system's settings, "direct" for no proxy, or a proxy
    // address (see parseProxyRoute) for every connection.
    std::string explicitProxy;
    ProxyCredentialSource credentials;
};

// Replaces the process's proxy configuration and forgets kept routes and
// credentials. Errors: an explicit proxy that does not parse (the previous
// configuration stays).
Status configureNetworkProxy(NetworkProxyConfig config);

// Forgets the routes kept from earlier lookups, and the kept name lookups
// (the network changed).
void forgetProxyRoutes();

// The routes for a connection to `scheme`://`host`:`port`, in the order to
// try them. The client's own loopback addresses ("localhost", 127.0.0.0/8,
// ::1) are always direct, as in browsers. Blocking; never on the UI thread.
std::vector<ProxyRoute> proxyRoutesFor(const std::string& scheme, const std::string& host, const std::string& port);

// The system's answer for `url` (platform part; blocking). An error when the
// settings could not be read or a PAC script failed: the caller goes direct.
Result<std::vector<ProxyRoute>> systemProxyRoutes(const std::string& url);

// Connects to `host`:`port` the way proxyRoutesFor() says: each route in
// turn until one connects. Through a proxy the socket is the CONNECT
// tunnel, ready for the site's bytes (TLS or plain). Errors read
// "dial tcp host:port: ..." (direct) or "proxy p:port: ..." (the proxy was
// unreachable, refused the tunnel, or asked for a sign-in that failed); with
// several routes, the last route's error.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialRoute(boost::asio::any_io_executor executor,
                                                                       const std::string& scheme,
                                                                       const std::string& host,
                                                                       const std::string& port,
                                                                       std::chrono::steady_clock::time_point deadline);

// The Windows Internet settings' formats, pure so both platforms test them.
// A proxy list ("host:port", or "http=h:p;https=h:p;socks=h:p", entries
// separated by ';' or spaces) gives the routes for `scheme`: the entry for
// the scheme, else an entry without one; socks entries are skipped.
std::vector<ProxyRoute> windowsProxyListRoutes(std::string_view list, std::string_view scheme);
// Whether `host` is in a bypass list ("*.corp.example;10.*;<local>"):
// '*' matches any run of characters, case does not matter, "<local>" is
// every name without a dot.
bool windowsBypassMatches(std::string_view bypassList, std::string_view host);

// "Basic <base64(user:password)>". Pure.
std::string basicProxyAuthorization(const ProxyCredentials& credentials);

} // namespace morvia::platform
