// Dialing through one proxy (dialViaRoute of network_proxy.h): the CONNECT
// exchange on a connection to the proxy, and the sign-in a 407 asks for,
// with the user's own credentials (Negotiate, NTLM through
// proxy_negotiate.h; only for a configured proxy) or Basic credentials from
// the configured source, asked on a thread of their own. What is learned
// per proxy (the kept Basic answer, which proxies took or refused the
// user's own credentials, declined questions) is kept in the shared
// NetworkProxyState (network_proxy_state.h), which network_proxy.cpp resets.
//
// Threading: a dial runs on its caller's (single-threaded) executor; the
// credential source and the security library's steps run on threads of
// their own (runBlockingUntil), and every access to the state holds its
// lock.
#include "platform/net/network_proxy.h"

#include <memory>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "platform/net/network_proxy_state.h"
#include "platform/net/proxy_negotiate.h"
#include "platform/net/upstream_stream.h"
#include "platform/net/upstream_tcp.h"

namespace morvia::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long the user has to answer a proxy's sign-in question.
constexpr auto kCredentialWait = std::chrono::minutes(5);
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr size_t kConnectAnswerLimit = 64 * 1024;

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
    auto& s = networkProxyState();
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
        auto& s = networkProxyState();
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

// The CONNECT request for `target`, with the sign-in answer when there is
// one.
std::string connectRequest(const std::string& target, const std::optional<std::string>& authorization) {
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (authorization) request += "Proxy-Authorization: " + *authorization + "\r\n";
    request += "\r\n";
    return request;
}

// What sending one CONNECT gave.
struct ConnectRead {
    std::string bytes; // the answer's head, and a refusal's body read past
    size_t end = 0;    // where the head ends in `bytes`
    std::optional<ConnectAnswer> answer;
    boost::system::error_code ec;
    bool expired = false; // the deadline closed the socket
};

// Reads past a refusal's body, so the next CONNECT starts clean. A refusal
// whose body cannot be read past (chunked, too long, cut short, or the
// proxy closes) is marked to close instead; a failed read only loses the
// connection, never the answer.
asio::awaitable<void> readPastRefusal(tcp::socket& socket, ConnectRead& read) {
    ConnectAnswer& answer = *read.answer;
    if (!answer.keepAlive || answer.chunked || answer.contentLength.value_or(0) > kRefusalBodyLimit) {
        answer.keepAlive = false;
        co_return;
    }
    const size_t want = read.end + answer.contentLength.value_or(0);
    if (read.bytes.size() < want) {
        std::tie(read.ec, std::ignore) = co_await asio::async_read(
            socket, asio::dynamic_buffer(read.bytes), asio::transfer_exactly(want - read.bytes.size()), withErrorCode);
    }
    if (read.ec || read.bytes.size() != want) answer.keepAlive = false;
    read.ec = {};
}

// Writes `request` and reads the answer's head (and a refusal's body)
// before `deadline`, which closes the socket when it passes first.
asio::awaitable<ConnectRead> sendConnect(asio::any_io_executor executor, tcp::socket& socket, std::string request,
                                         Clock::time_point deadline) {
    ConnectRead read;
    DeadlineGuard guard(executor, deadline, [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    std::tie(read.ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(request), withErrorCode);
    if (!read.ec) {
        std::tie(read.ec, std::ignore) = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(read.bytes, kConnectAnswerLimit), "\r\n\r\n", withErrorCode);
    }
    if (!read.ec) {
        read.end = read.bytes.find("\r\n\r\n") + 4;
        read.answer = parseConnectAnswer(std::string_view(read.bytes).substr(0, read.end - 2));
    }
    if (read.answer && read.answer->status / 100 != 2) co_await readPastRefusal(socket, read);
    read.expired = guard.fired();
    co_return read;
}

// What one CONNECT on `link` comes to: the answer, with the link a tunnel
// after a 2xx and still open after a refusal the proxy keeps open; or an
// error, with the connection closed.
Result<ConnectAnswer> connectOutcome(ProxyLink& link, ConnectRead& read, const std::string& where,
                                     const std::string& target) {
    link.tunnel = false;
    if (read.expired) {
        link.socket.reset();
        return fail(Error(fmt::format("{}: CONNECT {}: time limit exceeded", where, target), Error::Kind::timedOut));
    }
    if (read.ec) {
        link.socket.reset();
        if (read.ec == asio::error::not_found) return fail(fmt::format("{}: answer to CONNECT too large", where));
        return fail(fmt::format("{}: CONNECT {}: {}", where, target, read.ec.message()));
    }
    if (!read.answer) {
        link.socket.reset();
        return fail(fmt::format("{}: answer to CONNECT is not HTTP", where));
    }
    if (read.answer->status / 100 == 2) {
        // The site speaks first only after the client's first bytes; a
        // proxy that sends more than its answer is not a tunnel.
        if (read.end != read.bytes.size()) {
            link.socket.reset();
            return fail(fmt::format("{}: data after the answer to CONNECT", where));
        }
        link.tunnel = true;
    } else if (!read.answer->keepAlive) {
        link.socket.reset();
    }
    return std::move(*read.answer);
}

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
    ConnectRead read = co_await sendConnect(executor, *link.socket, connectRequest(target, authorization), deadline);
    co_return connectOutcome(link, read, where, target);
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
    auto& s = networkProxyState();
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
    auto& s = networkProxyState();
    std::lock_guard lock(s.mu);
    if (auto it = s.negotiated.find(proxy.hostPort()); it != s.negotiated.end()) return it->second;
    return std::nullopt;
}

bool negotiationFailedRecently(const ProxyServer& proxy) {
    auto& s = networkProxyState();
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

// What one dial through a proxy carries from one CONNECT to the next.
struct ProxySignIn {
    ProxyServer proxy;
    std::string where; // "proxy host:port", as errors name it
    // The user's own credentials only for a proxy the settings name (see
    // the header: a detected one may be anyone's).
    bool ownCredentials = false;
    // The Proxy-Authorization for the next CONNECT, and the generation of
    // the kept Basic answer it was read at.
    std::optional<std::string> authorization;
    int generation = 0;
    // The exchange with the user's own credentials under way, and why such
    // an exchange failed or was not offered.
    std::optional<Negotiating> negotiating;
    std::optional<Error> negotiationError;
    // At most two Basic sign-ins per connection (the kept or first answer,
    // and one more after a refusal) and a few legs of a negotiation: a
    // proxy never makes the client loop.
    int basicRounds = 0;
    int negotiationLegs = 0;
};
constexpr int kMaxNegotiationLegs = 4;

// "host:port" as CONNECT names it, an IPv6 address in brackets.
std::string connectTarget(const std::string& host, const std::string& port) {
    return (host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host) + ":" + port;
}

// A proxy that took the user's own credentials before gets them with the
// first CONNECT, unless a Basic answer is kept for it; one whose first
// token cannot be made now is forgotten as such.
asio::awaitable<void> offerKnownNegotiation(asio::any_io_executor executor, ProxySignIn& signIn,
                                            Clock::time_point deadline) {
    if (signIn.authorization || !signIn.ownCredentials) co_return;
    const auto known = knownNegotiation(signIn.proxy);
    if (!known) co_return;
    auto first = co_await startNegotiating(executor, signIn.proxy, *known, signIn.negotiating, deadline);
    if (first) {
        signIn.authorization = std::move(*first);
    } else {
        rememberNegotiation(signIn.proxy, std::nullopt);
    }
}

// A 407 while an exchange with the user's own credentials is under way:
// the proxy's next challenge answered (true: CONNECT again), or the
// exchange given up as refused (false: Basic's turn). Errors end the dial.
asio::awaitable<Result<bool>> continueNegotiation(asio::any_io_executor executor, ProxySignIn& signIn,
                                                  const ConnectAnswer& answer, const ProxyLink& link,
                                                  Clock::time_point deadline) {
    Negotiating& negotiating = *signIn.negotiating;
    const auto scheme = proxyAuthSchemeName(negotiating.scheme);
    const auto token = challengeToken(answer.challenges, scheme);
    if (token && !token->empty() && !negotiating.exchange->complete() &&
        ++signIn.negotiationLegs < kMaxNegotiationLegs) {
        // The proxy's challenge (NTLM's second leg) is answered on the
        // connection it came on.
        if (!link.socket) {
            co_return fail(fmt::format("{}: {} sign-in: the proxy closed the connection between its steps",
                                       signIn.where, scheme));
        }
        auto next = co_await negotiationStep(executor, negotiating.scheme, negotiating.exchange, *token, deadline);
        if (!next) co_return failWrap(signIn.where + ": sign-in with the user's own account", next.error());
        signIn.authorization = std::string(scheme) + " " + *next;
        co_return true;
    }
    // The proxy did not take the user's own credentials.
    signIn.negotiationError = Error(fmt::format("{} refused", scheme));
    rememberNegotiation(signIn.proxy, std::nullopt);
    signIn.negotiating.reset();
    signIn.authorization.reset();
    co_return false;
}

// A 407 that offers Negotiate or NTLM with no exchange under way: one
// started (true: CONNECT again), or why not kept in negotiationError
// (false: Basic's turn). A proxy that detection found is not offered the
// user's own credentials, nor one that refused them a moment ago.
asio::awaitable<bool> startOfferedNegotiation(asio::any_io_executor executor, ProxySignIn& signIn,
                                              const ConnectAnswer& answer, Clock::time_point deadline) {
    const auto offered = negotiationOffered(answer.challenges);
    if (!offered) co_return false;
    if (!signIn.ownCredentials) {
        if (!signIn.negotiationError) {
            signIn.negotiationError = Error(
                fmt::format("{} is given only to a proxy the settings name, and automatic detection found this one",
                            proxyAuthSchemeName(*offered)));
        }
        co_return false;
    }
    if (signIn.negotiationError || negotiationFailedRecently(signIn.proxy)) co_return false;
    auto first = co_await startNegotiating(executor, signIn.proxy, *offered, signIn.negotiating, deadline);
    if (first) {
        signIn.authorization = std::move(*first);
        co_return true;
    }
    signIn.negotiationError = first.error();
    rememberNegotiation(signIn.proxy, std::nullopt);
    co_return false;
}

// A 407 answered with the user's own credentials (true: CONNECT again), or
// left to Basic (false).
asio::awaitable<Result<bool>> answerWithOwnCredentials(asio::any_io_executor executor, ProxySignIn& signIn,
                                                       const ConnectAnswer& answer, const ProxyLink& link,
                                                       Clock::time_point deadline) {
    if (signIn.negotiating) co_return co_await continueNegotiation(executor, signIn, answer, link, deadline);
    co_return co_await startOfferedNegotiation(executor, signIn, answer, deadline);
}

// Why a 407 without a Basic offer ends the dial: the user's own
// credentials' failure when they were tried, else the schemes it named.
Error noSignInToGive(const ProxySignIn& signIn, const ConnectAnswer& answer) {
    if (signIn.negotiationError) {
        return Error::wrap(signIn.where + ": sign-in with the user's own account failed", *signIn.negotiationError);
    }
    std::string names;
    for (const auto& challenge : answer.challenges) names += (names.empty() ? "" : ", ") + schemeOf(challenge);
    return Error(fmt::format("{} asks for a sign-in this client cannot give ({})", signIn.where,
                             names.empty() ? std::string("no scheme named") : names));
}

// A 407 that the user's own credentials did not answer: Basic credentials
// from the source, asked for at most twice per dial. Errors end the dial
// (Error::Kind::declined when the user said no).
asio::awaitable<Status> answerWithBasic(asio::any_io_executor executor, ProxySignIn& signIn,
                                        const ConnectAnswer& answer) {
    const auto basic = challengeToken(answer.challenges, "Basic");
    if (!basic) co_return fail(noSignInToGive(signIn, answer));
    if (signIn.basicRounds++ == 2) co_return fail(fmt::format("{}: sign-in refused", signIn.where));
    const bool refused = signIn.authorization.has_value() && signIn.authorization->starts_with("Basic ");
    auto given =
        co_await askForAuthorization(executor, signIn.proxy, realmOf("Basic " + *basic), refused, signIn.generation);
    if (!given.value) {
        Error error(fmt::format("{}: sign-in needed and none given", signIn.where),
                    given.declined ? Error::Kind::declined : Error::Kind::generic);
        co_return fail(std::move(error));
    }
    signIn.authorization = std::move(given.value);
    (void)keptAuthorization(signIn.proxy.hostPort(), &signIn.generation);
    co_return Status{};
}

asio::awaitable<Result<tcp::socket>> dialThroughProxy(asio::any_io_executor executor, const ProxyServer& proxy,
                                                      ProxyOrigin origin, const std::string& host,
                                                      const std::string& port, Clock::time_point deadline) {
    ProxySignIn signIn{proxy, "proxy " + proxy.hostPort(), origin == ProxyOrigin::configured};
    const std::string target = connectTarget(host, port);
    const auto budget = deadline - Clock::now();
    signIn.authorization = keptAuthorization(proxy.hostPort(), &signIn.generation);
    co_await offerKnownNegotiation(executor, signIn, deadline);
    ProxyLink link;
    for (;;) {
        auto answered = co_await exchangeConnect(executor, link, proxy, target, signIn.authorization, deadline);
        if (!answered) co_return fail(answered.error());
        if (link.tunnel) {
            if (signIn.negotiating) rememberNegotiation(proxy, signIn.negotiating->scheme);
            co_return std::move(*link.socket);
        }
        if (answered->status != 407) {
            co_return fail(fmt::format("{} refused CONNECT {}: {} {}", signIn.where, target, answered->status,
                                       answered->reason));
        }
        auto own = co_await answerWithOwnCredentials(executor, signIn, *answered, link, deadline);
        if (!own) co_return fail(own.error());
        if (*own) continue;
        if (auto basic = co_await answerWithBasic(executor, signIn, *answered); !basic) co_return fail(basic.error());
        // The user's time to answer is not the connection's.
        deadline = Clock::now() + budget;
    }
}

} // namespace

std::string_view proxyAuthSchemeName(ProxyAuthScheme scheme) {
    return scheme == ProxyAuthScheme::ntlm ? "NTLM" : "Negotiate";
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

} // namespace morvia::platform
