// The proxy addresses and lists of network_proxy.h, all pure: one proxy's
// address (parseProxyRoute, proxyRouteText), the proxy lists that the
// Windows Internet settings, WinHTTP and PAC scripts write
// (parseProxyList), and what the Windows Internet settings choose from
// them (internetSettingsRoutes, windowsBypassMatches). Any thread; no
// state. The system's settings are read in network_proxy_linux.cpp and
// network_proxy_win.cpp.
#include "platform/net/network_proxy.h"

#include <algorithm>

#include "base/text.h"

namespace morvia::platform {

namespace asio = boost::asio;

namespace {

// `text` in quotes for an error message, control characters shown as '?'.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out + "\"";
}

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

// Whether `host` ("[...]") holds an IPv6 address in its brackets, with an
// optional zone of letters and digits.
bool isBracketedIPv6(const std::string& host) {
    const std::string inside = host.substr(1, host.size() - 2);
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
                       (zone == std::string::npos ||
                        (zone + 1 < inside.size() && onlyOf(std::string_view(inside).substr(zone + 1), "._-")));
    return !ec && shape;
}

// A port's digits as the number they write (1 to 65535, without leading
// zeros); nothing for anything else.
std::optional<std::string> portNumber(std::string_view text) {
    unsigned number = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || number > 65535) return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number == 0 || number > 65535) return std::nullopt;
    return std::to_string(number);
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
        if (!isBracketedIPv6(server.host)) {
            return fail(fmt::format("proxy {}: not an IPv6 address in brackets", quoted(original)));
        }
    } else if (server.host.find_first_of(":[]") != std::string::npos) {
        return fail(fmt::format("proxy {}: not a host and port", quoted(original)));
    }
    if (portText.empty()) {
        server.port = "8080";
    } else if (auto port = portNumber(portText)) {
        server.port = std::move(*port);
    } else {
        return fail(fmt::format("proxy {}: bad port", quoted(original)));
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

} // namespace morvia::platform
