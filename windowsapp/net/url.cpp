/*
 * Splits URL text into owned, still-encoded parts, and derives from them what a connection and a
 * request line need. Control starts in parseURL; endpointOf, portOf and requestTarget then work on
 * its ParsedURL and parse nothing again. Separately, the query functions convert between raw bytes
 * and form encoding, with parseQuery and encodeForm built on queryUnescape and queryEscape. The
 * functions share no mutable state, and failures come back as values.
 */
#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"
#include "core/escape.h"

namespace morvia::net {

Result<ParsedURL> parseURL(std::string_view text) {
    auto r = boost::urls::parse_uri_reference(text);
    if (!r) {
        return fail(fmt::format("parse {}: {}", quoteText(text), r.error().message()));
    }
    // This view points into the caller's text; the string members of ParsedURL copy from it, so
    // the result may outlive that text.
    const boost::urls::url_view& u = *r;
    // After an authority the path is empty or starts with "/". Boost.URL
    // 1.81 also takes "https://a@host@evil.example/" (path "@evil.example/")
    // and "https://host:80x": a browser reads another host or port there,
    // so such text is no URL of the host it seems to name.
    if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
        return fail(fmt::format("parse {}: the path after the host must start with \"/\"", quoteText(text)));
    }
    ParsedURL out;
    // endpointOf and portOf compare the scheme with lower-case literals, so "HTTPS" has to be
    // folded here.
    out.scheme = toLowerAscii(u.scheme());
    out.hasAuthority = u.has_authority();
    out.hasUserinfo = u.has_userinfo();
    out.userinfo = u.encoded_userinfo();
    out.hostAndPort = u.encoded_host_and_port();
    out.hostname = u.host_address();
    out.path = u.encoded_path();
    out.hasQuery = u.has_query();
    out.query = u.encoded_query();
    out.fragment = u.encoded_fragment();
    return out;
}

std::string portOf(const ParsedURL& url) {
    const size_t colon = url.hostAndPort.rfind(':');
    const size_t bracket = url.hostAndPort.rfind(']');
    // The last colon starts a port only when it follows any "]". In "[::1]:8080" the colon at 5 is
    // past the bracket at 4, giving "8080"; in "[::1]" the last colon, at 2, belongs to the
    // address, so the default applies. "host:" also gets the default.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
        colon + 1 < url.hostAndPort.size()) {
        return url.hostAndPort.substr(colon + 1);
    }
    return url.scheme == "https" ? "443" : "80";
}

Result<Endpoint> endpointOf(const ParsedURL& url) {
    // A relative reference has an empty scheme, so it fails here before the host is looked at.
    if (url.scheme != "http" && url.scheme != "https") {
        return fail(fmt::format("unsupported protocol scheme {}", quoteText(url.scheme)));
    }
    if (url.hostname.empty()) return fail("no Host in URL");
    return Endpoint{url.scheme, url.hostname, portOf(url), url.hostAndPort};
}

// The fragment is left out, and a bare "?" is dropped: "/a?#x" gives "/a".
std::string requestTarget(const ParsedURL& url) {
    std::string out = url.path.empty() ? "/" : url.path;
    if (url.hasQuery && !url.query.empty()) {
        out += '?';
        out += url.query;
    }
    return out;
}

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. The result can hold any
// byte, including NUL.
Result<std::string> unescape(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // The length test comes first, so a cut-off escape such as "%4" is never read past its
            // end.
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
                std::string_view bad = text.substr(i, 3);
                return fail(fmt::format("invalid URL escape {}", quoteText(bad)));
            }
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string queryEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // As a signed char, a byte above 127 could be negative and index outside the hex table;
        // unsigned, 0xC3 gives "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Result<std::string> queryUnescape(std::string_view text) { return unescape(text, true); }
Result<std::string> pathUnescape(std::string_view text) { return unescape(text, false); }

std::optional<std::string> QueryPairs::first(std::string_view key) const {
    for (const auto& [k, v] : pairs) {
        if (k == key) return v;
    }
    return std::nullopt;
}

QueryPairs parseQuery(std::string_view query) {
    QueryPairs out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Checked before decoding, so an escaped "%3B" is still accepted as data.
        if (pair.find(';') != std::string_view::npos) {
            if (!out.error) out.error = Error("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) continue;
        // Only the first "=" splits: "a=b=c" gives "a" and "b=c". Without one, the whole pair is
        // the key and the value is empty.
        const size_t eq = pair.find('=');
        auto key = queryUnescape(pair.substr(0, eq));
        auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!key || !value) {
            // Only the first error is kept; the key's wins when both sides are bad.
            if (!out.error) out.error = key ? value.error() : key.error();
            continue;
        }
        out.pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        // Even an empty pair leaves "=" behind, so an empty string reliably marks the first pair.
        if (!out.empty()) out += '&';
        out += queryEscape(k);
        out += '=';
        out += queryEscape(v);
    }
    return out;
}

} // namespace morvia::net
