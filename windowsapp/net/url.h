// URL parsing for the places where the client takes an address apart: the
// community addresses, return paths and, later, proxy rewriting. A thin layer
// over Boost.URL that keeps the encoded forms, so rendering a parsed address
// again changes nothing that was not asked for.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace morvia::net {

struct ParsedURL {
    std::string scheme;      // lower-cased; empty for a relative reference
    bool hasAuthority = false;
    std::string userinfo;    // encoded, without "@"; empty when absent
    bool hasUserinfo = false;
    std::string hostAndPort; // encoded, as written ("[::1]:8080")
    std::string hostname;    // decoded, without port and IPv6 brackets
    std::string path;        // encoded
    std::string query;       // encoded, without "?"
    bool hasQuery = false;
    std::string fragment;    // encoded, without "#"
};

// Parses an absolute URL or a relative reference (RFC 3986). The error names
// the text and what is wrong with it.
Result<ParsedURL> parseURL(std::string_view text);

// The request target of a parsed URL: its encoded path ("/" when empty), then
// "?" and the query when it has a non-empty query.
std::string requestTarget(const ParsedURL& url);

} // namespace morvia::net
