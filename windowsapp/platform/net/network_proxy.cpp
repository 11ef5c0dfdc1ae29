// The process's proxy configuration and the route lookup of
// network_proxy.h: configureNetworkProxy and what it resets, the routes for
// an address (forced, loopback, kept, or the system's answer, looked up off
// the caller's thread and kept a while), the notes about the settings, and
// dialRoute trying the routes in turn. The proxy addresses and lists are
// read in proxy_list.cpp, one route is dialed in proxy_connect.cpp (CONNECT
// and the proxy's sign-in), and the system's settings are asked in
// network_proxy_linux.cpp and network_proxy_win.cpp.
#include "platform/net/network_proxy.h"

#include <memory>

#include "base/text.h"
#include "platform/net/network_proxy_state.h"
#include "platform/net/upstream_tcp.h"

namespace morvia::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a lookup that found no route (a PAC script that could not be
// had) is answered from memory: a failing script fetch can take seconds,
// and the script is back soon after the network is.
constexpr auto kFailedLookupLifetime = std::chrono::seconds(10);
// The distinct notes remembered so each is given once; past this many the
// memory starts over (a note then may come again).
constexpr size_t kNotesRemembered = 64;

bool isLoopbackHost(const std::string& host) {
    if (equalFoldAscii(host, "localhost")) return true;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(bare, ec);
    return !ec && address.is_loopback();
}

// The address the system's settings are asked about, and the key its answer
// is kept under.
std::string lookupURL(const std::string& scheme, const std::string& host, const std::string& port) {
    const bool literalV6 = host.find(':') != std::string::npos && host.front() != '[';
    return scheme + "://" + (literalV6 ? "[" + host + "]" : host) + ":" + port + "/";
}

// The routes for `key` when they need no lookup: forced, loopback or kept.
std::optional<Result<std::vector<ProxyRoute>>> quickRoutes(const std::string& key, const std::string& host) {
    if (isLoopbackHost(host)) return std::vector<ProxyRoute>{ProxyRoute{}};
    auto& s = networkProxyState();
    std::lock_guard lock(s.mu);
    if (s.forced) return std::vector<ProxyRoute>{*s.forced};
    if (auto it = s.routes.find(key); it != s.routes.end() && Clock::now() < it->second.expires) {
        return it->second.routes;
    }
    return std::nullopt;
}

} // namespace

NetworkProxyState& networkProxyState() {
    static NetworkProxyState s;
    return s;
}

Status configureNetworkProxy(NetworkProxyConfig config) {
    std::optional<ProxyRoute> forced;
    if (!trimSpace(config.explicitProxy).empty()) {
        auto route = parseProxyRoute(config.explicitProxy);
        if (!route) return fail(route.error());
        forced = std::move(*route);
    }
    auto& s = networkProxyState();
    std::lock_guard lock(s.mu);
    s.forced = std::move(forced);
    s.credentials = std::move(config.credentials);
    s.note = std::move(config.note);
    s.noted.clear();
    s.routes.clear();
    s.authorizations.clear();
    s.negotiated.clear();
    s.negotiationFailed.clear();
    s.declined.clear();
    for (auto& [proxy, generation] : s.authorizationGeneration) ++generation;
    return {};
}

bool askProxySignInAgain() {
    auto& s = networkProxyState();
    std::lock_guard lock(s.mu);
    const bool any = !s.declined.empty();
    s.declined.clear();
    return any;
}

void forgetProxyRoutes() {
    forgetNameLookups();
    auto& s = networkProxyState();
    std::lock_guard lock(s.mu);
    s.routes.clear();
    // A new network may have a domain controller, or a new ticket, and
    // its own problems to tell.
    s.negotiationFailed.clear();
    s.noted.clear();
}

Result<std::vector<ProxyRoute>> proxyRoutesFor(const std::string& scheme, const std::string& host,
                                               const std::string& port) {
    const std::string url = lookupURL(scheme, host, port);
    if (auto quick = quickRoutes(url, host)) return std::move(*quick);
    std::vector<std::string> notes;
    Result<std::vector<ProxyRoute>> routes = systemProxyRoutes(url, &notes);
    if (routes && routes->empty()) routes = std::vector<ProxyRoute>{ProxyRoute{}};
    if (!routes) {
        routes = fail(Error::ofKind(Error::Kind::unreachable, routes.error()));
        notes.push_back(routes.error().message());
    }
    auto& s = networkProxyState();
    std::function<void(std::string_view)> note;
    {
        std::lock_guard lock(s.mu);
        s.routes[url] = KeptRoutes{routes, Clock::now() + (routes ? kRouteLifetime : kFailedLookupLifetime)};
        // Each note once: the same script fails for every address.
        std::erase_if(notes, [&s](const std::string& n) { return !s.noted.insert(n).second; });
        if (s.noted.size() > kNotesRemembered) s.noted.clear();
        note = s.note;
    }
    if (note) {
        for (const auto& n : notes) note(n);
    }
    return routes;
}

asio::awaitable<Result<tcp::socket>> dialRoute(asio::any_io_executor executor, const std::string& scheme,
                                               const std::string& host, const std::string& port,
                                               Clock::time_point deadline) {
    std::vector<ProxyRoute> routes;
    if (auto quick = quickRoutes(lookupURL(scheme, host, port), host)) {
        if (!*quick) co_return failWrap(fmt::format("dial tcp {}:{}", host, port), quick->error());
        routes = std::move(**quick);
    } else {
        auto found = std::make_shared<std::optional<Result<std::vector<ProxyRoute>>>>();
        std::function<void()> work = [found, scheme, host, port] { *found = proxyRoutesFor(scheme, host, port); };
        if (!co_await runBlockingUntil(executor, deadline, std::move(work))) {
            co_return fail(Error(fmt::format("dial tcp {}:{}: proxy lookup: time limit exceeded", host, port),
                                 Error::Kind::timedOut));
        }
        if (!**found) co_return failWrap(fmt::format("dial tcp {}:{}", host, port), (*found)->error());
        routes = std::move(***found);
    }
    std::optional<Error> last;
    for (const auto& route : routes) {
        auto socket = co_await dialViaRoute(executor, route, host, port, deadline);
        if (socket) co_return std::move(*socket);
        last = socket.error();
        if (Clock::now() >= deadline) break;
    }
    co_return fail(last ? *last : Error(fmt::format("dial tcp {}:{}: no route", host, port)));
}

} // namespace morvia::platform
