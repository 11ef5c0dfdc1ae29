// The Location rewrite that keeps the web view on the proxy when the site
// redirects to itself.
//
// Input: line 1 is the upstream's host (and port) as the proxy knows it,
// the rest is the Location value the site sent.
#include "base/text.h"
#include "fuzz_support.h"
#include "net/url.h"
#include "proxy/header_rewrite.h"

namespace {

constexpr std::string_view kProxyAddress = "127.0.0.1:41234";

using morvia::fuzz::printable;

// The host a browser takes from an http URL: it drops tabs and line breaks
// anywhere, ends the authority at "/", "\", "?" or "#", and takes the host
// after the last "@".
std::string browserHost(std::string_view url) {
    std::string s;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    }
    std::string_view rest = std::string_view(s).substr(std::string_view("http://").size());
    rest = rest.substr(0, rest.find_first_of("/\\?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto fields = morvia::fuzz::splitFields(morvia::fuzz::asText(data, size), 2);
    const std::string_view upstreamHost = fields[0];
    const std::string_view location = fields[1];
    // The proxy always knows its upstream's host; with none, an address
    // without a host ("mailto:x") would count as on it.
    if (upstreamHost.empty()) return 0;

    const auto rewritten = morvia::proxy::rewriteProxyRedirect(location, upstreamHost, kProxyAddress);
    if (!rewritten) return 0;
    const std::string shown = "upstream host: " + printable(upstreamHost) + "\nlocation: " + printable(location) +
                              "\nrewritten: " + printable(*rewritten);

    // The redirect now leads to the proxy, as a browser reads it.
    FUZZ_CHECK(rewritten->starts_with("http://"), shown);
    FUZZ_CHECK(morvia::equalFoldAscii(browserHost(*rewritten), kProxyAddress), shown + "\nbrowser host: " + printable(browserHost(*rewritten)));

    // And it is a URL that keeps everything but scheme and host.
    const auto before = morvia::net::parseURL(morvia::trimSpace(location));
    const auto after = morvia::net::parseURL(*rewritten);
    FUZZ_CHECK(before.has_value(), shown);
    FUZZ_CHECK(after.has_value(), shown + "\nparse error: " + after.error().message());
    FUZZ_CHECK(after->scheme == "http" && after->hostAndPort == kProxyAddress, shown);
    FUZZ_CHECK(after->userinfo == before->userinfo && after->hasUserinfo == before->hasUserinfo, shown);
    FUZZ_CHECK(after->path == before->path, shown);
    FUZZ_CHECK(after->hasQuery == before->hasQuery && after->query == before->query, shown);
    FUZZ_CHECK(after->fragment == before->fragment, shown);
    return 0;
}
