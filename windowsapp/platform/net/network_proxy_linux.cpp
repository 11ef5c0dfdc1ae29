// The desktop's proxy settings through GIO. GProxyResolver's default is
// GNOME's settings under GNOME and libproxy elsewhere (environment
// variables, KDE's settings, PAC scripts run by its JavaScript plug-in);
// both come with the desktop, so the client needs no proxy code of its own
// for them. g_proxy_resolver_lookup() is thread-safe and blocks, which is
// why it is only called off the UI thread.
#include "platform/net/network_proxy.h"

#include <gio/gio.h>

namespace morvia::platform {

Result<std::vector<ProxyRoute>> systemProxyRoutes(const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default(); // owned by GIO
    GError* error = nullptr;
    gchar** answers = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!answers) {
        std::string message = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return fail("proxy settings for " + url + ": " + message);
    }
    std::vector<ProxyRoute> routes;
    for (gchar** a = answers; *a; ++a) {
        // socks:// and the like are skipped: a later entry (or going
        // direct) is the best the client can do with them.
        if (auto route = parseProxyRoute(*a)) routes.push_back(std::move(*route));
    }
    g_strfreev(answers);
    return routes;
}

} // namespace morvia::platform
