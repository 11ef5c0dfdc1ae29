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
// configured source. The user's own credentials go only to a proxy the
// settings name (ProxyOrigin::configured): a proxy that a script found by
// automatic detection (WPAD) names could be any machine on the LAN that
// answered the detection, and an NTLM answer can be cracked or relayed.
// Such a proxy gets Basic only, which the user sees asked for and can
// decline. A declined Basic question is not asked again for that proxy
// until askProxySignInAgain() (the user's Retry) or a new configuration:
// the connections meanwhile fail at once with an Error::Kind::declined. The refusal's connection carries the next CONNECT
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

// Where a route's proxy came from, which decides whether it is offered the
// user's own credentials.
enum class ProxyOrigin {
    // Named by the user or the administrator: an explicit proxy, the
    // system's manual proxy setting, or a PAC script at an address the
    // settings name.
    configured,
    // Named by a PAC script that automatic detection (WPAD: DHCP or the
    // "wpad" name) found.
    discovered,
};

// One way to reach an address: directly (no proxy) or through `proxy`.
struct ProxyRoute {
    std::optional<ProxyServer> proxy;
    ProxyOrigin origin = ProxyOrigin::configured;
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
    // Where the proxy code says what it chose when the system's settings
    // failed it (a PAC script that could not be had, entries it cannot
    // use): one line per change of the problem, not one per connection.
    // Called on a lookup's thread, never under a lock; null drops them.
    std::function<void(std::string_view)> note;
};

// Replaces the process's proxy configuration and forgets kept routes,
// credentials and declined questions. Errors: an explicit proxy that does
// not parse (the previous configuration stays).
Status configureNetworkProxy(NetworkProxyConfig config);

// The user acted (Retry on the offline page, the window opened from the
// tray): a proxy sign-in the user declined is asked again at the next
// connection that needs it. Returns whether one had been declined. Any
// thread.
bool askProxySignInAgain();

// Forgets the routes kept from earlier lookups, and the kept name lookups
// (the network changed).
void forgetProxyRoutes();

// The routes for a connection to `scheme`://`host`:`port`, in the order to
// try them. The client's own loopback addresses ("localhost", 127.0.0.0/8,
// ::1) are always direct, as in browsers. Errors (Error::Kind::unreachable):
// a PAC script the settings name could not be had and nothing else is
// configured; kept for a few seconds, then looked up again. Blocking; never
// on the UI thread.
Result<std::vector<ProxyRoute>> proxyRoutesFor(const std::string& scheme, const std::string& host,
                                               const std::string& port);

// The system's answer for `url` (platform part; blocking). An error when
// there is no route to use (see proxyRoutesFor). Settings that cannot be
// read at all, and entries this client cannot use, are added to `notes`
// (when given) with what was chosen instead: direct for unreadable
// settings, the next entry for an unusable one.
Result<std::vector<ProxyRoute>> systemProxyRoutes(const std::string& url, std::vector<std::string>* notes = nullptr);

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

// One route of dialRoute(): through `route`'s proxy (CONNECT and its
// sign-in, the user's own credentials only for a configured proxy) or
// direct. Errors as dialRoute's.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialViaRoute(
    boost::asio::any_io_executor executor, const ProxyRoute& route, const std::string& host, const std::string& port,
    std::chrono::steady_clock::time_point deadline);

// A proxy list as the Windows Internet settings, WinHTTP's PAC answers and
// PAC scripts write it, for a connection of `scheme` ("http", "https").
// Entries are separated by ';' and words inside an entry by spaces or tabs.
// Words, ASCII case ignored:
//   DIRECT                      no proxy, at its place in the order;
//   PROXY h:p, HTTP h:p         a proxy (PAC's forms; the address is the
//                               entry's next word; alone at the end of an
//                               entry the word is a host's name);
//   HTTPS h:p, SOCKS h:p,
//   SOCKS4 h:p, SOCKS5 h:p      proxies this client cannot speak: skipped;
//   scheme=h:p                  WinHTTP's proxy for one scheme ("socks="
//                               skipped, other schemes not this one's);
//   h:p, http://h:p, h          WinHTTP's proxy for every scheme.
// Only these words mean anything: a host named "direct-proxy" is a proxy.
// When the list has entries for `scheme` they are the routes, else those
// for every scheme, in the list's order without repeats. Every route
// gets `origin`. Pure; any input.
struct ProxyList {
    std::vector<ProxyRoute> routes;
    // Why each word that is not used was skipped, fit for the log (an
    // address with a user name is not quoted).
    std::vector<std::string> skipped;
};
ProxyList parseProxyList(std::string_view list, std::string_view scheme,
                         ProxyOrigin origin = ProxyOrigin::configured);
// parseProxyList(list, scheme).routes.
std::vector<ProxyRoute> windowsProxyListRoutes(std::string_view list, std::string_view scheme);

// What the Windows Internet settings hold and what WinHTTP's PAC lookup
// answered, as the platform part reads them.
struct InternetSettingsAnswer {
    bool autoDetect = false; // "Automatically detect settings" (WPAD)
    std::string pacUrl;      // "Use setup script": its address, "" for none
    // The PAC lookup, when one was made: its proxy list ("" when it said
    // to go direct), or why the script could not be had or run.
    std::optional<Result<std::string>> pacAnswer;
    std::string manualProxy; // the manual proxy list, "" for none
    std::string bypass;      // its bypass list
};
// The routes for `scheme`://`host` from those settings. A PAC answer comes
// first (its proxies configured when the settings name the script,
// discovered when detection found it). When the script fails, or names
// nothing this client can use, the manual proxy applies as in WinHTTP;
// without one, a script the settings name is an error (the administrator
// chose the proxies, and going around them would be silent and may be
// refused or against the network's rules), while detection that finds
// nothing is direct, as in browsers (most networks have no WPAD). `notes`
// gets what was chosen and why when the script failed or had unusable
// entries. Pure.
Result<std::vector<ProxyRoute>> internetSettingsRoutes(const InternetSettingsAnswer& answer, std::string_view scheme,
                                                       std::string_view host, std::vector<std::string>& notes);
// Whether `host` is in a bypass list ("*.corp.example;10.*;<local>"):
// '*' matches any run of characters, case does not matter, "<local>" is
// every name without a dot.
bool windowsBypassMatches(std::string_view bypassList, std::string_view host);

// "Basic <base64(user:password)>". Pure.
std::string basicProxyAuthorization(const ProxyCredentials& credentials);

} // namespace morvia::platform
