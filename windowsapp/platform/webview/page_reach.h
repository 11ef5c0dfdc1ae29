// Which addresses a page of the client may request (see PageReach in
// webview.h): the rule both engines apply, WebKitGTK as a compiled content
// filter, WebView2 per request. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace morvia::platform {

// Whether a page may request `url` (an address as the engine hands it:
// scheme, authority, path; IPv4 hosts in dotted form). Addresses that name
// no network host (data:, blob:, about:) and public hosts are allowed;
// loopback, unspecified, link-local and private-range literals and
// `localhost` names only as the reach's own origin or a site host.
bool pageMayRequest(const PageReach& reach, std::string_view url);

// Whether `host` (lower case; IPv6 in brackets or bare) is a loopback,
// unspecified, link-local or private-range address, or a `localhost` name.
bool isLocalNetworkHost(std::string_view host);

// The origin of an absolute address ("http://127.0.0.1:4000" for
// "http://127.0.0.1:4000/chat?x"): scheme and host in lower case, the port
// unless it is the scheme's default; "" for an address without a host.
std::string originOf(std::string_view url);

// WebKit content-filter rules (its JSON format) that block what
// pageMayRequest refuses, for every resource type, WebSockets included.
// WebKit's patterns have no alternation, so each range is a rule of its
// own, and the allowed origins come last as exceptions.
std::string contentFilterRules(const PageReach& reach);

} // namespace morvia::platform
