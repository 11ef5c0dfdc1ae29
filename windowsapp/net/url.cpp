#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text.h"

namespace morvia::net {

Result<ParsedURL> parseURL(std::string_view text) {
    auto r = boost::urls::parse_uri_reference(text);
    if (!r) {
        return fail(fmt::format("parse {}: {}", quoteText(text), r.error().message()));
    }
    const boost::urls::url_view& u = *r;
    ParsedURL out;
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

std::string requestTarget(const ParsedURL& url) {
    std::string out = url.path.empty() ? "/" : url.path;
    if (url.hasQuery && !url.query.empty()) {
        out += '?';
        out += url.query;
    }
    return out;
}

} // namespace morvia::net
