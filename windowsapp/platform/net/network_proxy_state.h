// What the parts of network_proxy.h share (network_proxy.cpp, the
// configuration and the route lookup; proxy_connect.cpp, the dial through
// a proxy and its sign-in): the process's proxy state and its locks.
// Internal to platform/net/; nothing outside it includes this.
//
// Threading: every field of NetworkProxyState is read and written under its
// `mu`; the credential source is called outside `mu`, under `askMu`.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net/network_proxy.h"
#include "platform/net/proxy_negotiate.h"

namespace morvia::platform {

// How long a looked-up answer is used before asking the system again: a
// PAC script can take tens of milliseconds, and a page opens dozens of
// connections. A proxy that did not take the user's own credentials is not
// offered them again for as long.
inline constexpr auto kRouteLifetime = std::chrono::seconds(60);

struct KeptRoutes {
    Result<std::vector<ProxyRoute>> routes;
    std::chrono::steady_clock::time_point expires;
};

// The process's configuration and what it learned. Guarded by `mu`; the
// credential source is called outside it, under `askMu` (one question at a
// time, so parallel connections do not open several dialogs).
struct NetworkProxyState {
    std::mutex mu;
    std::optional<ProxyRoute> forced; // set by an explicit proxy or "direct"
    ProxyCredentialSource credentials;
    std::map<std::string, KeptRoutes> routes;
    // The Proxy-Authorization value per proxy ("host:port"), and how often
    // it was replaced, so a waiting connection sees that another one
    // already asked.
    std::map<std::string, std::string> authorizations;
    std::map<std::string, int> authorizationGeneration;
    // Proxies that took the user's own credentials (Negotiate, NTLM), and
    // those that did not, until when.
    std::map<std::string, ProxyAuthScheme> negotiated;
    std::map<std::string, std::chrono::steady_clock::time_point> negotiationFailed;
    // Proxies whose Basic question the user declined: not asked again
    // until askProxySignInAgain() or a new configuration.
    std::set<std::string> declined;
    std::function<void(std::string_view)> note;
    std::set<std::string> noted; // notes already given
    std::mutex askMu;
};

// The one state of the process, made on first use.
NetworkProxyState& networkProxyState();

} // namespace morvia::platform
