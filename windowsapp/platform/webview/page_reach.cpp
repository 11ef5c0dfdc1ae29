/*
 * Decides whether a page may send a request to a loopback, link-local or private-range host.
 * pageMayRequest answers for one address by parsing it, while contentFilterRules writes the policy
 * as WebKit rules that match the address text. Both block by host first and then let the page's
 * own origin and the site hosts through. Host names are judged by their text and are not resolved
 * here. The address ranges stand twice, as byte tests and as patterns, so a change to one needs
 * the matching change in the other.
 */
#include "platform/webview/page_reach.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace morvia::platform {
namespace {

// Folds ASCII letters only, independent of the locale; other bytes pass through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct Authority {
    std::string scheme;
    std::string host; // lower case; IPv6 without brackets
    std::string port; // as written; empty for the scheme's default
};

// The scheme and authority of an absolute address with "//"; nullopt for
// any other (data:, blob:, about:, a relative one).
std::optional<Authority> authorityOf(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
    Authority a;
    a.scheme = lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#\\"));
    // The last '@' ends the user information, so "a@b@localhost" leaves "localhost".
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = lower(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
    } else {
        const size_t portColon = rest.find(':');
        a.host = lower(rest.substr(0, portColon));
        // The colon stays in front, so that both branches leave either nothing or ":port" for the
        // check below.
        rest = portColon == std::string_view::npos ? std::string_view() : rest.substr(portColon);
    }
    if (!rest.empty() && rest.front() == ':') a.port = std::string(rest.substr(1));
    while (!a.host.empty() && a.host.back() == '.') a.host.pop_back(); // "localhost."
    return a;
}

std::string defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return "";
}

bool privateV4(const boost::asio::ip::address_v4& v4) {
    const auto b = v4.to_bytes();
    // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, whereas 32 & 0xF0 is 32.
    return b[0] == 127 || b[0] == 10 || b[0] == 0 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

// Same host and port, and a scheme of the same kind (ws goes with http):
// the proxy tunnels the page's WebSockets on its own port.
bool sameOrigin(const Authority& a, const Authority& own) {
    auto plain = [](const std::string& s) { return s == "ws" ? std::string("http") : s == "wss" ? "https" : s; };
    const std::string aPort = a.port.empty() ? defaultPort(a.scheme) : a.port;
    const std::string ownPort = own.port.empty() ? defaultPort(own.scheme) : own.port;
    return plain(a.scheme) == plain(own.scheme) && a.host == own.host && aPort == ownPort;
}

// "host", ".domain" (any name below it) or either with ":port".
bool siteHostMatches(const Authority& a, std::string_view entry) {
    std::string pattern = lower(entry);
    std::string port;
    if (const size_t colon = pattern.rfind(':');
        colon != std::string::npos && pattern.find(']') == std::string::npos && colon + 1 < pattern.size()) {
        port = pattern.substr(colon + 1);
        pattern.resize(colon);
    }
    if (!port.empty() && port != (a.port.empty() ? defaultPort(a.scheme) : a.port)) return false;
    if (!pattern.empty() && pattern.front() == '.') {
        // The pattern keeps its leading dot: ".example.com" matches "a.example.com" but neither
        // "example.com" nor "badexample.com".
        return a.host.size() > pattern.size() && a.host.ends_with(pattern);
    }
    return !pattern.empty() && a.host == pattern;
}

std::string regexEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

} // namespace

bool isLocalNetworkHost(std::string_view hostText) {
    std::string host = lower(hostText);
    // make_address takes an IPv6 literal without brackets, so they come off first.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    // Whatever is neither a localhost name nor an address literal counts as not local.
    if (ec) return false;
    if (address.is_v4()) return privateV4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return privateV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    // The masks ignore the bits that vary within a range: fc and fd both pass the first, and fe80
    // to febf the second.
    return v6.is_loopback() || v6.is_unspecified() || (b[0] & 0xFE) == 0xFC || // unique local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);                           // link-local
}

std::string originOf(std::string_view url) {
    const auto a = authorityOf(url);
    if (!a || a->host.empty()) return {};
    // Authority stores IPv6 hosts bare, so a colon in the host means that the brackets must be put
    // back.
    std::string out = a->scheme + "://" + (a->host.find(':') != std::string::npos ? "[" + a->host + "]" : a->host);
    if (!a->port.empty() && a->port != defaultPort(a->scheme)) out += ":" + a->port;
    return out;
}

bool pageMayRequest(const PageReach& reach, std::string_view url) {
    const auto target = authorityOf(url);
    // Addresses without an authority and non-local hosts leave here; the reach matters only for
    // local targets.
    if (!target || !isLocalNetworkHost(target->host)) return true;
    if (const auto own = authorityOf(reach.ownOrigin); own && sameOrigin(*target, *own)) return true;
    for (const std::string& entry : reach.siteHosts) {
        if (siteHostMatches(*target, entry)) return true;
    }
    return false;
}

std::string contentFilterRules(const PageReach& reach) {
    // Any scheme with an authority: http(s), ws(s) and whatever else the
    // engine would send over the network.
    const std::string any = "^[a-z][a-z0-9+.-]*://([^/?#]*@)?";
    // Engines hand addresses over in canonical form: a host is followed by
    // ":port" or the path's "/", IPv4 hosts are dotted decimal.
    const std::string octet = "[0-9]+";
    // rest2 completes a prefix of two octets and rest3 one of a single octet. The closing [:/]
    // ties the match to the end of the host, so "10.1.2.3.example.com" is not taken for a 10.x
    // address.
    const std::string rest2 = "\\." + octet + "\\." + octet + "[:/]";
    const std::string rest3 = "\\." + octet + rest2;
    // The range 172.16 to 172.31 takes three patterns, for 16-19, 20-29 and 30-31.
    const std::vector<std::string> blocked{
        "127" + rest3, "0" + rest3, "10" + rest3, "192\\.168" + rest2, "169\\.254" + rest2,
        "172\\.1[6-9]" + rest2, "172\\.2[0-9]" + rest2, "172\\.3[01]" + rest2, "localhost[:/]",
        "[^/?#]*\\.localhost[:/]", "\\[::1\\]", "\\[::\\]", "\\[::ffff:", "\\[f[cd]", "\\[fe[89ab]",
    };
    nlohmann::json rules = nlohmann::json::array();
    for (const std::string& pattern : blocked) {
        rules.push_back({{"trigger", {{"url-filter", any + pattern}}}, {"action", {{"type", "block"}}}});
    }
    auto allow = [&](const std::string& pattern) {
        // This action cancels only rules that stand before it, so every allow() call must come
        // after the blocking loop.
        rules.push_back(
            {{"trigger", {{"url-filter", pattern}}}, {"action", {{"type", "ignore-previous-rules"}}}});
    };
    if (const auto own = authorityOf(reach.ownOrigin)) {
        const std::string host = own->host.find(':') != std::string::npos ? "\\[" + regexEscape(own->host) + "\\]"
                                                                           : regexEscape(own->host);
        const std::string port = own->port.empty() ? "" : ":" + own->port;
        const bool secure = own->scheme == "https";
        for (const char* scheme : {secure ? "https" : "http", secure ? "wss" : "ws"}) {
            allow(std::string("^") + scheme + "://" + host + regexEscape(port) + "/");
        }
    }
    for (const std::string& entry : reach.siteHosts) {
        std::string pattern = lower(entry);
        std::string port;
        if (const size_t colon = pattern.rfind(':'); colon != std::string::npos && colon + 1 < pattern.size()) {
            port = ":" + pattern.substr(colon + 1);
            pattern.resize(colon);
        }
        // An entry such as ":80" has no host left once its port is split off and adds no rule.
        if (pattern.empty()) continue;
        const std::string prefix = pattern.front() == '.' ? "[^/?#]*" : "";
        // ".dev.test:8443" becomes "[^/?#]*\.dev\.test:8443/" after the common prefix. Without a
        // port the ending is "[:/]", which accepts every port.
        allow(any + prefix + regexEscape(pattern) + (port.empty() ? "[:/]" : regexEscape(port) + "/"));
    }
    return rules.dump();
}

} // namespace morvia::platform
