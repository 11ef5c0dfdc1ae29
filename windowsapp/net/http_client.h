// The small HTTP client the client uses for its own requests (readiness
// probes, sign-in, presence and the incoming poll). One request per call, a
// time limit over the whole exchange, no cookie store; redirects are followed
// (at most 10) or not, as the caller chooses.
//
// Thread-safe: every call uses its own connection and I/O context.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace morvia::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url; // http://host[:port]/path?query
    HeaderList headers;
    std::string body;
};

struct HttpResponse {
    int status = 0;
    HeaderList headers;
    std::string body;

    // The first value of header `name` (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

enum class RedirectPolicy {
    none,     // a redirect response is itself the result
    follow10, // follow up to 10 redirects; 301/302/303 turn into GET. A
              // redirect to another origin (scheme, host or port) drops the
              // Cookie and Authorization headers and the body; https never
              // follows to http (an error).
};

struct HttpClientOptions {
    // Limit over name lookup, connect, send, any redirects and the whole
    // response body.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    RedirectPolicy redirects = RedirectPolicy::none;
    // When set, the request is abandoned within about 100 ms of the flag
    // becoming true (the client is ending); the error is "cancelled".
    const std::atomic<bool>* cancelled = nullptr;
    // The most body bytes taken; a longer body (or a Content-Length over
    // it) is an error of kind tooLarge ("... body limit exceeded"), whatever
    // its status.
    size_t bodyLimit = 64 * 1024 * 1024;
    // When set, the body of a 200 or 206 answer goes to the sink as it
    // arrives instead of into HttpResponse::body (a download to a file):
    // what arrived before a failure has been given, so the caller can
    // resume from there. An error of the sink ends the exchange with it.
    // Other statuses' bodies are kept in the response as usual.
    std::function<Status(std::string_view chunk)> bodySink;
    // With bodySink: called once with the answer's status and headers (its
    // body empty) as soon as they are read, before any of the body reaches
    // the sink, so the caller can judge the answer before it keeps a byte.
    // An error of it ends the exchange with that error.
    std::function<Status(const HttpResponse& head)> onHead;
};

// Sends the request and reads the whole response. Errors name the URL and
// the failing step; a time limit reached is an error of kind timedOut.
// https:// goes through the platform's TLS (see platform/net/upstream_stream.h).
Result<HttpResponse> httpSend(const HttpRequest& request, const HttpClientOptions& options);

// True for an httpSend failure that means the other end was out of reach:
// name lookup, connect or TLS handshake failed, the connection ended before
// a whole answer, or the time limit passed. False for the caller's own
// mistakes (a bad URL), a cancelled request, and answers that came but could
// not be used (unparsable, a redirect loop).
bool isUnreachable(const Error& error);

// A free TCP port on 127.0.0.1: a listener is opened on port 0 and closed
// again. Errors: "could not reserve a local port: %w",
// "could not determine the local TCP port".
Result<int> reserveLoopbackPort();

} // namespace morvia::net
