// The small HTTP client the client uses for its own requests (readiness
// probes now; sign-in and presence requests later). One request per call, a
// time limit over the whole exchange, no cookie store, redirects not followed.
//
// Thread-safe: every call uses its own connection and I/O context.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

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

struct HttpClientOptions {
    // Limit over connect, send and the whole response body.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Sends the request and reads the whole response. Errors name the URL and
// the failing step; a time limit reached is an error of kind timedOut.
// Only http:// addresses are served by this transport; an https:// address
// is refused with a clear error.
Result<HttpResponse> httpSend(const HttpRequest& request, const HttpClientOptions& options);

// A free TCP port on 127.0.0.1: a listener is opened on port 0 and closed
// again. Errors: "could not reserve a local port: %w",
// "could not determine the local TCP port".
Result<int> reserveLoopbackPort();

} // namespace morvia::net
