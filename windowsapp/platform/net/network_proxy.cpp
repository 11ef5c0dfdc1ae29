#include "platform/net/network_proxy.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "platform/net/proxy_negotiate.h"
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
// How long a lookup that found no route (a PAC script that could not be
// had) is answered from memory: a failing script fetch can take seconds,
// and the script is back soon after the network is.
constexpr auto kFailedLookupLifetime = std::chrono::seconds(10);
// The distinct notes remembered so each is given once; past this many the
// memory starts over (a note then may come again).
constexpr size_t kNotesRemembered = 64;
// How long the user has to answer a proxy's sign-in question.
constexpr auto kCredentialWait = std::chrono::minutes(5);
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr size_t kConnectAnswerLimit = 64 * 1024;

struct KeptRoutes {
    Result<std::vector<ProxyRoute>> routes;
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
    // Proxies that took the user's own credentials (Negotiate, NTLM), and
    // those that did not, until when.
    std::map<std::string, ProxyAuthScheme> negotiated;
    std::map<std::string, Clock::time_point> negotiationFailed;
    // Proxies whose Basic question the user declined: not asked again
    // until askProxySignInAgain() or a new configuration.
    std::set<std::string> declined;
    std::function<void(std::string_view)> note;
    std::set<std::string> noted; // notes already given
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

// A proxy's answer to CONNECT: the status, the sign-in schemes it offers,
// and whether the connection stays open for another CONNECT after it.
struct ConnectAnswer {
    int status = 0;
    std::string reason;
    std::vector<std::string> challenges; // Proxy-Authenticate values
    bool keepAlive = true;
    std::optional<size_t> contentLength;
    bool chunked = false;
};

bool listHasToken(std::string_view list, std::string_view token) {
    size_t i = 0;
    while (i <= list.size()) {
        const size_t end = std::min(list.find(',', i), list.size());
        if (equalFoldAscii(trimSpace(list.substr(i, end - i)), token)) return true;
        i = end + 1;
    }
    return false;
}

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
    // HTTP/1.0 closes unless it says otherwise.
    answer.keepAlive = statusLine[7] != '0';
    while (lineEnd != std::string_view::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trimSpace(line.substr(0, colon));
        const std::string_view value = trimSpace(line.substr(colon + 1));
        if (equalFoldAscii(name, "Proxy-Authenticate")) {
            answer.challenges.emplace_back(value);
        } else if (equalFoldAscii(name, "Connection") || equalFoldAscii(name, "Proxy-Connection")) {
            if (listHasToken(value, "close")) answer.keepAlive = false;
            if (listHasToken(value, "keep-alive")) answer.keepAlive = true;
        } else if (equalFoldAscii(name, "Content-Length")) {
            size_t n = 0;
            bool digits = !value.empty() && value.size() <= 9;
            for (char c : value) digits = digits && c >= '0' && c <= '9';
            if (!digits) return std::nullopt;
            for (char c : value) n = n * 10 + static_cast<size_t>(c - '0');
            answer.contentLength = n;
        } else if (equalFoldAscii(name, "Transfer-Encoding")) {
            answer.chunked = true;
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

// What asking for a proxy's sign-in gave: the value to send, or nothing
// (`declined`: the user said no, now or before, to this proxy).
struct AskAnswer {
    std::optional<std::string> value;
    bool declined = false;
};

// Asks the credential source on a thread of its own. A connection that
// waited while another one asked takes that answer; one that waited while
// the user declined is declined too, without a question of its own.
asio::awaitable<AskAnswer> askForAuthorization(asio::any_io_executor executor, const ProxyServer& proxy,
                                               std::string realm, bool refused, int seenGeneration) {
    auto ask = std::make_shared<AskAnswer>();
    std::function<void()> work = [ask, proxy, realm = std::move(realm), refused, seenGeneration] {
        auto& s = state();
        std::lock_guard asking(s.askMu);
        const auto key = proxy.hostPort();
        ProxyCredentialSource source;
        {
            std::lock_guard lock(s.mu);
            if (s.declined.contains(key)) {
                ask->declined = true;
                return;
            }
            if (s.authorizationGeneration[key] != seenGeneration) {
                if (auto it = s.authorizations.find(key); it != s.authorizations.end()) ask->value = it->second;
                return;
            }
            source = s.credentials;
        }
        if (!source) return;
        auto given = source(ProxyChallenge{proxy, realm, refused});
        std::lock_guard lock(s.mu);
        if (!given) {
            s.declined.insert(key);
            ask->declined = true;
            return;
        }
        ask->value = basicProxyAuthorization(*given);
        s.authorizations[key] = *ask->value;
        ++s.authorizationGeneration[key];
    };
    const bool answered = co_await runBlockingUntil(executor, Clock::now() + kCredentialWait, std::move(work));
    co_return answered ? std::move(*ask) : AskAnswer{};
}

// A connection to a proxy, on which CONNECT is sent again after a 407 when
// the proxy keeps it open: NTLM's challenge belongs to the connection it
// came on, and a new one costs a round trip more.
struct ProxyLink {
    std::optional<tcp::socket> socket;
    bool tunnel = false; // the last CONNECT opened the tunnel
};

// The longest body of a refusal the client reads past to keep the
// connection (squid's error pages are a few kilobytes).
constexpr size_t kRefusalBodyLimit = 256 * 1024;

// One CONNECT exchange on `link`, dialing it first when it has no open
// connection. After a refusal the connection is kept when the proxy allows
// it and its body could be read past; otherwise it is closed.
asio::awaitable<Result<ConnectAnswer>> exchangeConnect(asio::any_io_executor executor, ProxyLink& link,
                                                      const ProxyServer& proxy, const std::string& target,
                                                      const std::optional<std::string>& authorization,
                                                      Clock::time_point deadline) {
    const std::string where = "proxy " + proxy.hostPort();
    if (!link.socket) {
        auto dialed = co_await dialTcp(executor, proxy.host, proxy.port, deadline);
        if (!dialed) co_return failWrap(where, dialed.error());
        link.socket.emplace(std::move(*dialed));
    }
    tcp::socket& socket = *link.socket;
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (authorization) request += "Proxy-Authorization: " + *authorization + "\r\n";
    request += "\r\n";
    std::string head;
    boost::system::error_code ec;
    bool expired = false;
    std::optional<ConnectAnswer> answer;
    size_t end = 0;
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
        if (!ec) {
            end = head.find("\r\n\r\n") + 4;
            answer = parseConnectAnswer(std::string_view(head).substr(0, end - 2));
        }
        // Reads past a refusal's body, so the next CONNECT starts clean.
        if (answer && answer->status / 100 != 2 && answer->keepAlive && !answer->chunked &&
            answer->contentLength.value_or(0) <= kRefusalBodyLimit) {
            const size_t want = end + answer->contentLength.value_or(0);
            if (head.size() < want) {
                std::tie(ec, std::ignore) = co_await asio::async_read(
                    socket, asio::dynamic_buffer(head), asio::transfer_exactly(want - head.size()), withErrorCode);
            }
            if (ec || head.size() != want) answer->keepAlive = false;
            ec = {};
        } else if (answer && answer->status / 100 != 2) {
            answer->keepAlive = false;
        }
        expired = guard.fired();
    }
    link.tunnel = false;
    if (expired) {
        link.socket.reset();
        co_return fail(Error(fmt::format("{}: CONNECT {}: time limit exceeded", where, target), Error::Kind::timedOut));
    }
    if (ec) {
        link.socket.reset();
        if (ec == asio::error::not_found) co_return fail(fmt::format("{}: answer to CONNECT too large", where));
        co_return fail(fmt::format("{}: CONNECT {}: {}", where, target, ec.message()));
    }
    if (!answer) {
        link.socket.reset();
        co_return fail(fmt::format("{}: answer to CONNECT is not HTTP", where));
    }
    if (answer->status / 100 == 2) {
        // The site speaks first only after the client's first bytes; a
        // proxy that sends more than its answer is not a tunnel.
        if (end != head.size()) {
            link.socket.reset();
            co_return fail(fmt::format("{}: data after the answer to CONNECT", where));
        }
        link.tunnel = true;
    } else if (!answer->keepAlive) {
        link.socket.reset();
    }
    co_return std::move(*answer);
}

// The token of a "<scheme> <token>" challenge for `scheme`; "" for the bare
// scheme (an offer), nothing when the scheme is not among them.
std::optional<std::string> challengeToken(const std::vector<std::string>& challenges, std::string_view scheme) {
    for (const auto& challenge : challenges) {
        if (!equalFoldAscii(schemeOf(challenge), scheme)) continue;
        const size_t space = challenge.find(' ');
        return space == std::string::npos ? std::string() : std::string(trimSpace(std::string_view(challenge).substr(space)));
    }
    return std::nullopt;
}

// The proxy's answer, remembered per proxy, to whether the user's own
// credentials work: a proxy that took them gets a token with the first
// CONNECT from then on; one that did not (or there were none) is not
// offered them again for a while.
void rememberNegotiation(const ProxyServer& proxy, std::optional<ProxyAuthScheme> worked) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (worked) {
        s.negotiated[proxy.hostPort()] = *worked;
        s.negotiationFailed.erase(proxy.hostPort());
    } else {
        s.negotiated.erase(proxy.hostPort());
        s.negotiationFailed[proxy.hostPort()] = Clock::now() + kRouteLifetime;
    }
}

std::optional<ProxyAuthScheme> knownNegotiation(const ProxyServer& proxy) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (auto it = s.negotiated.find(proxy.hostPort()); it != s.negotiated.end()) return it->second;
    return std::nullopt;
}

bool negotiationFailedRecently(const ProxyServer& proxy) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.negotiationFailed.find(proxy.hostPort());
    return it != s.negotiationFailed.end() && Clock::now() < it->second;
}

// One step of a sign-in with the user's own credentials, on a thread of its
// own (the security library may ask a KDC or a domain controller). The
// exchange is shared with that thread, which may outlive the wait.
asio::awaitable<Result<std::string>> negotiationStep(asio::any_io_executor executor, ProxyAuthScheme scheme,
                                                     std::shared_ptr<ProxyNegotiation> negotiation,
                                                     std::string proxyToken, Clock::time_point deadline) {
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    std::function<void()> work = [negotiation, result, token = std::move(proxyToken)] {
        *result = negotiation->step(token);
    };
    if (!co_await runBlockingUntil(executor, deadline, std::move(work))) {
        co_return fail(Error(fmt::format("{}: no answer from the security library in time",
                                         proxyAuthSchemeName(scheme)),
                             Error::Kind::timedOut));
    }
    co_return std::move(**result);
}

// A started exchange with the user's own credentials.
struct Negotiating {
    ProxyAuthScheme scheme;
    std::shared_ptr<ProxyNegotiation> exchange;
};

// Starts an exchange and makes its first token: the Proxy-Authorization
// value, or an error (no ticket, say) that the caller reports or passes by.
asio::awaitable<Result<std::string>> startNegotiating(asio::any_io_executor executor, const ProxyServer& proxy,
                                                      ProxyAuthScheme scheme, std::optional<Negotiating>& out,
                                                      Clock::time_point deadline) {
    auto started = startProxyNegotiation(scheme, proxy.host);
    if (!started) co_return fail(started.error());
    std::shared_ptr<ProxyNegotiation> exchange = std::move(*started);
    auto token = co_await negotiationStep(executor, scheme, exchange, "", deadline);
    if (!token) co_return fail(token.error());
    out = Negotiating{scheme, std::move(exchange)};
    co_return std::string(proxyAuthSchemeName(scheme)) + " " + *token;
}

// Sign-in schemes in the order the client prefers them: the user's own
// credentials first (nothing to ask), Basic last.
std::optional<ProxyAuthScheme> negotiationOffered(const std::vector<std::string>& challenges) {
    if (challengeToken(challenges, "Negotiate")) return ProxyAuthScheme::negotiate;
    if (challengeToken(challenges, "NTLM")) return ProxyAuthScheme::ntlm;
    return std::nullopt;
}

asio::awaitable<Result<tcp::socket>> dialThroughProxy(asio::any_io_executor executor, const ProxyServer& proxy,
                                                      ProxyOrigin origin, const std::string& host,
                                                      const std::string& port, Clock::time_point deadline) {
    const std::string where = "proxy " + proxy.hostPort();
    // The user's own credentials only for a proxy the settings name (see
    // the header: a detected one may be anyone's).
    const bool ownCredentials = origin == ProxyOrigin::configured;
    const std::string target = (host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host) +
                               ":" + port;
    const auto budget = deadline - Clock::now();
    int generation = 0;
    std::optional<std::string> authorization = keptAuthorization(proxy.hostPort(), &generation);
    std::optional<Negotiating> negotiating;
    std::optional<Error> negotiationError;
    // A proxy that took the user's own credentials before gets them at once.
    if (!authorization && ownCredentials) {
        if (auto known = knownNegotiation(proxy)) {
            auto first = co_await startNegotiating(executor, proxy, *known, negotiating, deadline);
            if (first) {
                authorization = std::move(*first);
            } else {
                rememberNegotiation(proxy, std::nullopt);
            }
        }
    }
    ProxyLink link;
    // At most two Basic sign-ins per connection (the kept or first answer,
    // and one more after a refusal) and a few legs of a negotiation: a
    // proxy never makes the client loop.
    int basicRounds = 0;
    int negotiationLegs = 0;
    constexpr int kMaxNegotiationLegs = 4;
    for (;;) {
        auto answered = co_await exchangeConnect(executor, link, proxy, target, authorization, deadline);
        if (!answered) co_return fail(answered.error());
        const ConnectAnswer& answer = *answered;
        if (link.tunnel) {
            if (negotiating) rememberNegotiation(proxy, negotiating->scheme);
            co_return std::move(*link.socket);
        }
        if (answer.status != 407) {
            co_return fail(fmt::format("{} refused CONNECT {}: {} {}", where, target, answer.status, answer.reason));
        }
        if (negotiating) {
            const auto scheme = proxyAuthSchemeName(negotiating->scheme);
            const auto token = challengeToken(answer.challenges, scheme);
            if (token && !token->empty() && !negotiating->exchange->complete() &&
                ++negotiationLegs < kMaxNegotiationLegs) {
                // The proxy's challenge (NTLM's second leg) is answered on
                // the connection it came on.
                if (!link.socket) {
                    co_return fail(fmt::format("{}: {} sign-in: the proxy closed the connection between its steps",
                                               where, scheme));
                }
                auto next =
                    co_await negotiationStep(executor, negotiating->scheme, negotiating->exchange, *token, deadline);
                if (!next) co_return failWrap(where + ": sign-in with the user's own account", next.error());
                authorization = std::string(scheme) + " " + *next;
                continue;
            }
            // The proxy did not take the user's own credentials.
            negotiationError = Error(fmt::format("{} refused", scheme));
            rememberNegotiation(proxy, std::nullopt);
            negotiating.reset();
            authorization.reset();
        } else if (auto offered = negotiationOffered(answer.challenges); offered && !ownCredentials) {
            if (!negotiationError) {
                negotiationError = Error(fmt::format(
                    "{} is given only to a proxy the settings name, and automatic detection found this one",
                    proxyAuthSchemeName(*offered)));
            }
        } else if (offered && !negotiationError && !negotiationFailedRecently(proxy)) {
            auto first = co_await startNegotiating(executor, proxy, *offered, negotiating, deadline);
            if (first) {
                authorization = std::move(*first);
                continue;
            }
            negotiationError = first.error();
            rememberNegotiation(proxy, std::nullopt);
        }
        const auto basic = challengeToken(answer.challenges, "Basic");
        if (!basic) {
            if (negotiationError) {
                co_return failWrap(where + ": sign-in with the user's own account failed", *negotiationError);
            }
            std::string names;
            for (const auto& challenge : answer.challenges) names += (names.empty() ? "" : ", ") + schemeOf(challenge);
            co_return fail(fmt::format("{} asks for a sign-in this client cannot give ({})", where,
                                       names.empty() ? std::string("no scheme named") : names));
        }
        if (basicRounds++ == 2) co_return fail(fmt::format("{}: sign-in refused", where));
        const bool refused = authorization.has_value() && authorization->starts_with("Basic ");
        auto given = co_await askForAuthorization(executor, proxy, realmOf("Basic " + *basic), refused, generation);
        if (!given.value) {
            Error error(fmt::format("{}: sign-in needed and none given", where),
                        given.declined ? Error::Kind::declined : Error::Kind::generic);
            co_return fail(std::move(error));
        }
        authorization = std::move(given.value);
        (void)keptAuthorization(proxy.hostPort(), &generation);
        // The user's time to answer is not the connection's.
        deadline = Clock::now() + budget;
    }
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
    if (server.host.front() == '[') {
        // An IPv6 address, with an optional zone of letters and digits.
        const std::string inside = server.host.substr(1, server.host.size() - 2);
        const size_t zone = inside.find('%');
        auto onlyOf = [](std::string_view text, std::string_view extra) {
            for (char c : text) {
                const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                if (!alnum && extra.find(c) == std::string_view::npos) return false;
            }
            return true;
        };
        // The zone is checked by its shape only: its names and numbers are
        // the machine's own (Windows numbers them, Linux names them).
        const std::string_view address = std::string_view(inside).substr(0, zone);
        boost::system::error_code ec;
        (void)asio::ip::make_address_v6(std::string(address), ec);
        const bool shape = onlyOf(address, ":.") &&
                           (zone == std::string::npos || (zone + 1 < inside.size() &&
                                                          onlyOf(std::string_view(inside).substr(zone + 1), "._-")));
        if (ec || !shape) return fail(fmt::format("proxy {}: not an IPv6 address in brackets", quoted(original)));
    } else if (server.host.find_first_of(":[]") != std::string::npos) {
        return fail(fmt::format("proxy {}: not a host and port", quoted(original)));
    }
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
    auto& s = state();
    std::lock_guard lock(s.mu);
    const bool any = !s.declined.empty();
    s.declined.clear();
    return any;
}

void forgetProxyRoutes() {
    forgetNameLookups();
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.routes.clear();
    // A new network may have a domain controller, or a new ticket, and
    // its own problems to tell.
    s.negotiationFailed.clear();
    s.noted.clear();
}

std::string_view proxyAuthSchemeName(ProxyAuthScheme scheme) {
    return scheme == ProxyAuthScheme::ntlm ? "NTLM" : "Negotiate";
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
    auto& s = state();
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

ProxyList parseProxyList(std::string_view list, std::string_view scheme, ProxyOrigin origin) {
    ProxyList out;
    std::vector<ProxyRoute> forScheme, general;
    auto add = [](std::vector<ProxyRoute>& to, ProxyRoute route) {
        if (std::find(to.begin(), to.end(), route) == to.end()) to.push_back(std::move(route));
    };
    // A proxy's address from the list; the reason it is skipped otherwise.
    auto proxyAt = [&out, origin](std::string_view word) -> std::optional<ProxyRoute> {
        auto route = parseProxyRoute(word);
        if (!route) {
            out.skipped.push_back(fmt::format("proxy list entry skipped: {}", route.error().message()));
            return std::nullopt;
        }
        if (!route->proxy) {
            out.skipped.push_back(fmt::format("proxy list entry skipped: {} is not a proxy's address", quoted(word)));
            return std::nullopt;
        }
        route->origin = origin;
        return std::move(*route);
    };
    size_t start = 0;
    while (start <= list.size()) {
        const size_t semicolon = std::min(list.find(';', start), list.size());
        const std::string_view entry = list.substr(start, semicolon - start);
        start = semicolon + 1;
        std::vector<std::string_view> words;
        for (size_t i = 0; i < entry.size();) {
            const size_t end = std::min(entry.find_first_of(" \t\r\n", i), entry.size());
            if (end > i) words.push_back(entry.substr(i, end - i));
            i = end + 1;
        }
        for (size_t w = 0; w < words.size(); ++w) {
            const std::string_view word = words[w];
            if (equalFoldAscii(word, "DIRECT")) {
                add(general, ProxyRoute{std::nullopt, origin});
                continue;
            }
            const bool proxyWord = equalFoldAscii(word, "PROXY") || equalFoldAscii(word, "HTTP");
            const bool otherWord = equalFoldAscii(word, "HTTPS") || equalFoldAscii(word, "SOCKS") ||
                                   equalFoldAscii(word, "SOCKS4") || equalFoldAscii(word, "SOCKS5");
            // A keyword that ends its entry is a host's name, as the
            // Windows settings write a proxy named "proxy" without a port.
            if (proxyWord && w + 1 == words.size()) {
                if (auto route = proxyAt(word)) add(general, std::move(*route));
                continue;
            }
            if (proxyWord || otherWord) {
                if (w + 1 == words.size()) {
                    out.skipped.push_back(fmt::format("proxy list entry skipped: {} without an address", quoted(word)));
                    continue;
                }
                const std::string_view address = words[++w];
                if (otherWord) {
                    out.skipped.push_back(
                        fmt::format("proxy list entry skipped: {} proxies are not supported", quoted(word)));
                } else if (auto route = proxyAt(address)) {
                    add(general, std::move(*route));
                }
                continue;
            }
            if (const size_t eq = word.find('='); eq != std::string_view::npos) {
                const std::string_view forWhat = word.substr(0, eq);
                if (equalFoldAscii(forWhat, "socks")) {
                    out.skipped.push_back("proxy list entry skipped: \"socks\" proxies are not supported");
                } else if (equalFoldAscii(forWhat, scheme)) {
                    if (auto route = proxyAt(word.substr(eq + 1))) add(forScheme, std::move(*route));
                }
                continue;
            }
            if (auto route = proxyAt(word)) add(general, std::move(*route));
        }
    }
    out.routes = forScheme.empty() ? std::move(general) : std::move(forScheme);
    return out;
}

std::vector<ProxyRoute> windowsProxyListRoutes(std::string_view list, std::string_view scheme) {
    return parseProxyList(list, scheme).routes;
}

Result<std::vector<ProxyRoute>> internetSettingsRoutes(const InternetSettingsAnswer& answer, std::string_view scheme,
                                                       std::string_view host, std::vector<std::string>& notes) {
    const bool configuredScript = !answer.pacUrl.empty();
    // Why the script gave nothing to use; empty when it did.
    std::string scriptProblem;
    if (answer.pacAnswer && *answer.pacAnswer) {
        const std::string& said = **answer.pacAnswer;
        if (trimSpace(said).empty()) return std::vector<ProxyRoute>{ProxyRoute{}};
        auto list = parseProxyList(said, scheme, configuredScript ? ProxyOrigin::configured : ProxyOrigin::discovered);
        for (auto& skipped : list.skipped) notes.push_back(std::move(skipped));
        if (!list.routes.empty()) return std::move(list.routes);
        scriptProblem = "its answer names no proxy this client can use";
    } else if (answer.pacAnswer) {
        scriptProblem = answer.pacAnswer->error().message();
    }
    const std::string script =
        configuredScript ? fmt::format("the proxy script {}", quoted(cutAtCharacter(answer.pacUrl, 200)))
                         : std::string("automatic proxy detection");
    if (!trimSpace(answer.manualProxy).empty()) {
        if (!scriptProblem.empty()) {
            notes.push_back(fmt::format("proxy settings: {} could not be used ({}): using the manual proxy", script,
                                        scriptProblem));
        }
        if (!answer.bypass.empty() && windowsBypassMatches(answer.bypass, host)) {
            return std::vector<ProxyRoute>{ProxyRoute{}};
        }
        auto list = parseProxyList(answer.manualProxy, scheme);
        for (auto& skipped : list.skipped) notes.push_back(std::move(skipped));
        if (list.routes.empty()) list.routes.push_back(ProxyRoute{});
        return std::move(list.routes);
    }
    if (!scriptProblem.empty()) {
        if (configuredScript) {
            return fail(Error(fmt::format("proxy settings: {} could not be used: {}", script, scriptProblem),
                              Error::Kind::unreachable));
        }
        notes.push_back(fmt::format("proxy settings: {} found no proxy ({}): going direct", script, scriptProblem));
    }
    return std::vector<ProxyRoute>{ProxyRoute{}};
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
    return "Basic " + base64Encode(credentials.user + ":" + credentials.password);
}

asio::awaitable<Result<tcp::socket>> dialViaRoute(asio::any_io_executor executor, const ProxyRoute& route,
                                                  const std::string& host, const std::string& port,
                                                  Clock::time_point deadline) {
    if (route.proxy) co_return co_await dialThroughProxy(executor, *route.proxy, route.origin, host, port, deadline);
    co_return co_await dialTcp(executor, host, port, deadline);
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
