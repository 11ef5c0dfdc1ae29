// URL parsing for the places where the client takes an address apart: the
// community addresses, return paths and, later, proxy rewriting. A thin layer
// over Boost.URL that keeps the encoded forms, so rendering a parsed address
// again changes nothing that was not asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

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

// The URL's port as written, else the scheme's default ("443" for https,
// "80" otherwise).
std::string portOf(const ParsedURL& url);

// Where an http or https URL connects: the parts a connection and its Host
// header need.
struct Endpoint {
    std::string scheme;     // "http" or "https"
    std::string host;       // decoded; for connecting and TLS names
    std::string port;       // as written, else the scheme's default
    std::string hostHeader; // host and port as written in the URL
    std::string key() const { return scheme + "://" + hostHeader; }
};
// Error: "unsupported protocol scheme \"x\"", or "no Host in URL".
Result<Endpoint> endpointOf(const ParsedURL& url);

// The request target of a parsed URL: its encoded path ("/" when empty), then
// "?" and the query when it has a non-empty query.
std::string requestTarget(const ParsedURL& url);

// Query and form encoding (application/x-www-form-urlencoded): every byte
// but A-Z a-z 0-9 "-_.~" is percent-encoded, and a blank becomes "+".
std::string queryEscape(std::string_view text);
// The reverse; "+" is a blank. Error for a bad "%" escape.
Result<std::string> queryUnescape(std::string_view text);
// The decoded path of an escaped path ("+" stays "+").
Result<std::string> pathUnescape(std::string_view text);

// Pairs of a query string or form body, in order. Pairs are separated by
// "&"; a pair holding ";" or a bad escape is skipped and reported as the
// error, after every other pair has been read.
struct QueryPairs {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::optional<Error> error;
    // The first value of `key`, or nothing.
    std::optional<std::string> first(std::string_view key) const;
};
QueryPairs parseQuery(std::string_view query);
// "k=v&k2=v2" with both sides escaped, in the given order.
std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace morvia::net
