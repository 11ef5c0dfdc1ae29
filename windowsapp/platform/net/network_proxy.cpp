#include "platform/net/network_proxy.h"

#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "platform/net/upstream_stream.h"
#include "platform/net/upstream_tcp.h"

namespace morvia::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a looked-up answer is used before asking the system again: a
// PAC script can take tens of milliseconds, and a page opens dozens of
// connections.
constexpr auto kRouteLifetime = std::chrono::seconds(60);
// How long the user has to answer a proxy's sign-in question.
constexpr auto kCredentialWait = std::chrono::minutes(5);
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr size_t kConnectAnswerLimit = 64 * 1024;

struct KeptRoutes {
    std::vector<ProxyRoute> routes;
    Clock::time_point expires;
};

// The process's configuration and what it learned. Guarded by `mu`; the
// credential source is called outside it, under `askMu` (one question at a
// time, so parallel connections do not open several dialogs).
struct ProxyState {
    std::mutex mu;
    std::optional<ProxyRoute> forced; // set by an explicit proxy or "direct"
    ProxyCredentialSource credentials;
    std::map<std::string, KeptRoutes> routes;
    // The Proxy-Authorization value per proxy ("host:port"), and how often
    // it was replaced, so a waiting connection sees that another one
    // already asked.
    std::map<std::string, std::string> authorizations;
    std::map<std::string, int> authorizationGeneration;
    std::mutex askMu;
};

ProxyState& state() {
    static ProxyState s;
    return s;
}

bool isLoopbackHost(const std::string& host) {
    if (equalFoldAscii(host, "localhost")) return true;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(bare, ec);
    return !ec && address.is_loopback();
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const size_t rest = bytes.size() - i; rest != 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A proxy's answer to CONNECT: the status and the sign-in schemes it offers.
struct ConnectAnswer {
    int status = 0;
    std::string reason;
    std::vector<std::string> challenges; // Proxy-Authenticate values
};

std::optional<ConnectAnswer> parseConnectAnswer(std::string_view head) {
    ConnectAnswer answer;
    size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN reason"
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') return std::nullopt;
    for (size_t i = 9; i < 12; ++i) {
        if (statusLine[i] < '0' || statusLine[i] > '9') return std::nullopt;
        answer.status = answer.status * 10 + (statusLine[i] - '0');
    }
    answer.reason = std::string(trimSpace(statusLine.substr(12)));
    while (lineEnd != std::string_view::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (equalFoldAscii(trimSpace(line.substr(0, colon)), "Proxy-Authenticate")) {
            answer.challenges.emplace_back(trimSpace(line.substr(colon + 1)));
        }
    }
    return answer;
}

// `text` in quotes for an error message, control characters shown as '?'.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out + "\"";
}

std::string schemeOf(std::string_view challenge) {
    return std::string(challenge.substr(0, challenge.find(' ')));
}

// The realm="..." of a Basic challenge, or "".
std::string realmOf(std::string_view challenge) {
    const std::string lower = toLowerAscii(challenge);
    const size_t at = lower.find("realm=\"");
    if (at == std::string::npos) return {};
    const size_t start = at + 7;
    const size_t end = challenge.find('"', start);
    return std::string(challenge.substr(start, end == std::string_view::npos ? challenge.npos : end - start));
}

std::optional<std::string> keptAuthorization(const std::string& proxy, int* generation) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (generation) *generation = s.authorizationGeneration[proxy];
    if (auto it = s.authorizations.find(proxy); it != s.authorizations.end()) return it->second;
    return std::nullopt;
}

// Asks the credential source on a thread of its own. Returns the value to
// send, or nothing when the user declined or there is no source. A
// connection that waited while another one asked takes that answer.
asio::awaitable<std::optional<std::string>> askForAuthorization(asio::any_io_executor executor,
                                                                 const ProxyServer& proxy, std::string realm,
                                                                 bool refused, int seenGeneration) {
    struct Ask {
        std::optional<std::string> value;
    };
    auto ask = std::make_shared<Ask>();
    std::function<void()> work = [ask, proxy, realm = std::move(realm), refused, seenGeneration] {
        auto& s = state();
        std::lock_guard asking(s.askMu);
        ProxyCredentialSource source;
        {
            std::lock_guard lock(s.mu);
            const auto key = proxy.hostPort();
            if (s.authorizationGeneration[key] != seenGeneration) {
                if (auto it = s.authorizations.find(key); it != s.authorizations.end()) ask->value = it->second;
                return;
            }
            source = s.credentials;
        }
        if (!source) return;
        auto given = source(ProxyChallenge{proxy, realm, refused});
        if (!given) return;
        ask->value = basicProxyAuthorization(*given);
        std::lock_guard lock(s.mu);
        s.authorizations[proxy.hostPort()] = *ask->value;
        ++s.authorizationGeneration[proxy.hostPort()];
    };
    const bool answered = co_await runBlockingUntil(executor, Clock::now() + kCredentialWait, std::move(work));
    co_return answered ? ask->value : std::nullopt;
}

// One CONNECT exchange on a fresh connection to the proxy.
struct TunnelAttempt {
    std::optional<tcp::socket> socket; // the open tunnel
    ConnectAnswer answer;
};

asio::awaitable<Result<TunnelAttempt>> tryConnect(asio::any_io_executor executor, const ProxyServer& proxy,
                                                  const std::string& target,
                                                  const std::optional<std::string>& authorization,
                                                  Clock::time_point deadline) {
    const std::string where = "proxy " + proxy.hostPort();
    auto dialed = co_await dialTcp(executor, proxy.host, proxy.port, deadline);
    if (!dialed) co_return failWrap(where, dialed.error());
    tcp::socket socket = std::move(*dialed);

    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (authorization) request += "Proxy-Authorization: " + *authorization + "\r\n";
    request += "\r\n";
    std::string head;
    boost::system::error_code ec;
    bool expired = false;
    {
        DeadlineGuard guard(executor, deadline, [&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(request), withErrorCode);
        if (!ec) {
            std::tie(ec, std::ignore) = co_await asio::async_read_until(
                socket, asio::dynamic_buffer(head, kConnectAnswerLimit), "\r\n\r\n", withErrorCode);
        }
        expired = guard.fired();
    }
    if (expired) {
        co_return fail(Error(fmt::format("{}: CONNECT {}: time limit exceeded", where, target), Error::Kind::timedOut));
    }
    if (ec == asio::error::not_found) co_return fail(fmt::format("{}: answer to CONNECT too large", where));
    if (ec) co_return fail(fmt::format("{}: CONNECT {}: {}", where, target, ec.message()));
    const size_t end = head.find("\r\n\r\n") + 4;
    auto answer = parseConnectAnswer(std::string_view(head).substr(0, end - 2));
    if (!answer) co_return fail(fmt::format("{}: answer to CONNECT is not HTTP", where));
    TunnelAttempt attempt{std::nullopt, std::move(*answer)};
    if (attempt.answer.status / 100 == 2) {
        // The site speaks first only after the client's first bytes; a
        // proxy that sends more than its answer is not a tunnel.
        if (end != head.size()) co_return fail(fmt::format("{}: data after the answer to CONNECT", where));
        attempt.socket.emplace(std::move(socket));
    }
    co_return attempt;
}

asio::awaitable<Result<tcp::socket>> dialThroughProxy(asio::any_io_executor executor, const ProxyServer& proxy,
                                                      const std::string& host, const std::string& port,
                                                      Clock::time_point deadline) {
    const std::string where = "proxy " + proxy.hostPort();
    const std::string target = (host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host) +
                               ":" + port;
    const auto budget = deadline - Clock::now();
    int generation = 0;
    std::optional<std::string> authorization = keptAuthorization(proxy.hostPort(), &generation);
    // At most two sign-ins per connection: the kept (or first) answer, and
    // one more after a refusal. A proxy never makes the client loop.
    for (int round = 0;; ++round) {
        auto attempt = co_await tryConnect(executor, proxy, target, authorization, deadline);
        if (!attempt) co_return fail(attempt.error());
        if (attempt->socket) co_return std::move(*attempt->socket);
        const ConnectAnswer& answer = attempt->answer;
        if (answer.status != 407) {
            co_return fail(fmt::format("{} refused CONNECT {}: {} {}", where, target, answer.status, answer.reason));
        }
        std::string basicRealm;
        bool basic = false;
        std::vector<std::string> offered;
        for (const auto& challenge : answer.challenges) {
            const std::string scheme = schemeOf(challenge);
            offered.push_back(scheme);
            if (equalFoldAscii(scheme, "Basic")) {
                basic = true;
                basicRealm = realmOf(challenge);
            }
        }
        if (!basic) {
            std::string names;
            for (const auto& o : offered) names += (names.empty() ? "" : ", ") + o;
            co_return fail(fmt::format("{} asks for a sign-in this client cannot give ({})", where,
                                       names.empty() ? std::string("no scheme named") : names));
        }
        if (round == 2) co_return fail(fmt::format("{}: sign-in refused", where));
        auto given = co_await askForAuthorization(executor, proxy, basicRealm, authorization.has_value(), generation);
        if (!given) co_return fail(fmt::format("{}: sign-in needed and none given", where));
        authorization = std::move(given);
        (void)keptAuthorization(proxy.hostPort(), &generation);
        // The user's time to answer is not the connection's.
        deadline = Clock::now() + budget;
    }
}

asio::awaitable<Result<tcp::socket>> dialOneRoute(asio::any_io_executor executor, const ProxyRoute& route,
                                                  const std::string& host, const std::string& port,
                                                  Clock::time_point deadline) {
    if (route.proxy) co_return co_await dialThroughProxy(executor, *route.proxy, host, port, deadline);
    co_return co_await dialTcp(executor, host, port, deadline);
}

// The address the system's settings are asked about, and the key its answer
// is kept under.
std::string lookupURL(const std::string& scheme, const std::string& host, const std::string& port) {
    const bool literalV6 = host.find(':') != std::string::npos && host.front() != '[';
    return scheme + "://" + (literalV6 ? "[" + host + "]" : host) + ":" + port + "/";
}

// The routes for `key` when they need no lookup: forced, loopback or kept.
std::optional<std::vector<ProxyRoute>> quickRoutes(const std::string& key, const std::string& host) {
    if (isLoopbackHost(host)) return std::vector<ProxyRoute>{ProxyRoute{}};
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.forced) return std::vector<ProxyRoute>{*s.forced};
    if (auto it = s.routes.find(key); it != s.routes.end() && Clock::now() < it->second.expires) {
        return it->second.routes;
    }
    return std::nullopt;
}

} // namespace

Result<ProxyRoute> parseProxyRoute(std::string_view text) {
    const std::string original(text);
    std::string_view rest = trimSpace(text);
    if (equalFoldAscii(rest, "direct://") || equalFoldAscii(rest, "direct")) return ProxyRoute{};
    if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
        if (!equalFoldAscii(rest.substr(0, sep), "http")) {
            return fail(fmt::format("proxy {}: only http:// proxies are supported", quoted(original)));
        }
        rest = rest.substr(sep + 3);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find('@') != std::string_view::npos) {
        // Not quoted: what precedes '@' is likely a password.
        return fail("proxy address with a user name: the proxy's sign-in is asked for, never written in the address");
    }
    if (rest.find_first_of("/?#") != std::string_view::npos || hasControlCharacter(rest) ||
        rest.find(' ') != std::string_view::npos) {
        return fail(fmt::format("proxy {}: not a host and port", quoted(original)));
    }
    ProxyServer server;
    std::string_view portText;
    if (rest.starts_with("[")) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail(fmt::format("proxy {}: unclosed [", quoted(original)));
        server.host = std::string(rest.substr(0, close + 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') return fail(fmt::format("proxy {}: not a host and port", quoted(original)));
        if (!after.empty()) portText = after.substr(1);
    } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        server.host = std::string(rest.substr(0, colon));
        portText = rest.substr(colon + 1);
    } else {
        server.host = std::string(rest);
    }
    if (server.host.empty() || server.host == "[]") return fail(fmt::format("proxy {}: no host", quoted(original)));
    if (portText.empty()) {
        server.port = "8080";
    } else {
        unsigned number = 0;
        for (char c : portText) {
            if (c < '0' || c > '9' || number > 65535) return fail(fmt::format("proxy {}: bad port", quoted(original)));
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number == 0 || number > 65535) return fail(fmt::format("proxy {}: bad port", quoted(original)));
        server.port = std::to_string(number);
    }
    // Brackets are for the URL; the socket wants the bare address.
    if (server.host.front() == '[') server.host = server.host.substr(1, server.host.size() - 2);
    return ProxyRoute{std::move(server)};
}

std::string proxyRouteText(const ProxyRoute& route) {
    if (!route.proxy) return "direct";
    const bool v6 = route.proxy->host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + route.proxy->host + "]" : route.proxy->host) + ":" + route.proxy->port;
}

Status configureNetworkProxy(NetworkProxyConfig config) {
    std::optional<ProxyRoute> forced;
    if (!trimSpace(config.explicitProxy).empty()) {
        auto route = parseProxyRoute(config.explicitProxy);
        if (!route) return fail(route.error());
        forced = std::move(*route);
    }
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.forced = std::move(forced);
    s.credentials = std::move(config.credentials);
    s.routes.clear();
    s.authorizations.clear();
    for (auto& [proxy, generation] : s.authorizationGeneration) ++generation;
    return {};
}

void forgetProxyRoutes() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.routes.clear();
}

std::vector<ProxyRoute> proxyRoutesFor(const std::string& scheme, const std::string& host, const std::string& port) {
    const std::string url = lookupURL(scheme, host, port);
    if (auto quick = quickRoutes(url, host)) return std::move(*quick);
    auto looked = systemProxyRoutes(url);
    // Settings that cannot be read, or a PAC script that fails, leave the
    // connection direct: the most likely way to still reach the site.
    std::vector<ProxyRoute> routes = looked && !looked->empty() ? std::move(*looked) : std::vector<ProxyRoute>{ProxyRoute{}};
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.routes[url] = KeptRoutes{routes, Clock::now() + kRouteLifetime};
    return routes;
}

namespace {

std::vector<std::string_view> listEntries(std::string_view list) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < list.size()) {
        const size_t end = list.find_first_of("; \t\r\n", i);
        const std::string_view entry = list.substr(i, end == std::string_view::npos ? list.npos : end - i);
        if (!entry.empty()) out.push_back(entry);
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return out;
}

// '*' as any run of characters, ASCII case folded.
bool wildcardMatches(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

} // namespace

std::vector<ProxyRoute> windowsProxyListRoutes(std::string_view list, std::string_view scheme) {
    std::vector<ProxyRoute> forScheme, general;
    for (std::string_view entry : listEntries(list)) {
        const size_t eq = entry.find('=');
        std::string_view address = entry;
        if (eq != std::string_view::npos) {
            if (!equalFoldAscii(entry.substr(0, eq), scheme)) continue;
            address = entry.substr(eq + 1);
        }
        auto route = parseProxyRoute(address);
        if (!route) continue;
        (eq != std::string_view::npos ? forScheme : general).push_back(std::move(*route));
    }
    return forScheme.empty() ? general : forScheme;
}

bool windowsBypassMatches(std::string_view bypassList, std::string_view host) {
    for (std::string_view entry : listEntries(bypassList)) {
        if (equalFoldAscii(entry, "<local>")) {
            if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
            continue;
        }
        // "http://host" and "host:port" forms name the host alone here.
        if (const size_t sep = entry.find("://"); sep != std::string_view::npos) entry = entry.substr(sep + 3);
        if (const size_t colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
            entry = entry.substr(0, colon);
        }
        if (wildcardMatches(entry, host)) return true;
    }
    return false;
}

std::string basicProxyAuthorization(const ProxyCredentials& credentials) {
    return "Basic " + base64(credentials.user + ":" + credentials.password);
}

asio::awaitable<Result<tcp::socket>> dialRoute(asio::any_io_executor executor, const std::string& scheme,
                                               const std::string& host, const std::string& port,
                                               Clock::time_point deadline) {
    std::vector<ProxyRoute> routes;
    if (auto quick = quickRoutes(lookupURL(scheme, host, port), host)) {
        routes = std::move(*quick);
    } else {
        auto found = std::make_shared<std::vector<ProxyRoute>>();
        std::function<void()> work = [found, scheme, host, port] { *found = proxyRoutesFor(scheme, host, port); };
        if (!co_await runBlockingUntil(executor, deadline, std::move(work))) {
            co_return fail(Error(fmt::format("dial tcp {}:{}: proxy lookup: time limit exceeded", host, port),
                                 Error::Kind::timedOut));
        }
        routes = std::move(*found);
    }
    std::optional<Error> last;
    for (const auto& route : routes) {
        auto socket = co_await dialOneRoute(executor, route, host, port, deadline);
        if (socket) co_return std::move(*socket);
        last = socket.error();
        if (Clock::now() >= deadline) break;
    }
    co_return fail(last ? *last : Error(fmt::format("dial tcp {}:{}: no route", host, port)));
}

} // namespace morvia::platform
