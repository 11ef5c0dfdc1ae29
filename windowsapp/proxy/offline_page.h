// What the web view shows when the site cannot be reached: a page in the
// client's own look instead of a line of text, for page loads only; other
// requests (a script's fetch, an image) keep the proxy's 502 text, which
// callers may rely on.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/error.h"

namespace morvia::proxy {

// Where the offline page asks whether the site answers again: 204 when a
// connection to the current community's site can be made, else 503.
inline constexpr std::string_view kProxyReachablePath = "/__desktop/reachable";

// A top-level page load the user will see: GET or HEAD for a document
// (Sec-Fetch-Dest: document, or, without Fetch Metadata, an Accept that
// asks for HTML). A form sent with POST is not one: reloading it would send
// it again.
bool isPageLoad(boost::beast::http::verb method, const boost::beast::http::fields& headers);

// What failed, in plain words, from a connection error's text.
std::string plainReachReason(const Error& error, std::string_view host);

// The offline page for `host`: the reason, the error itself in small print,
// a countdown to the next try (2 s doubling to 60 s), a Retry button, and
// a reload of the same address once kProxyReachablePath says the site
// answers. Retry asks with "?retry=1", the user's act that lets a declined
// proxy sign-in be asked again.
std::string offlinePage(std::string_view host, const Error& error);

} // namespace morvia::proxy
