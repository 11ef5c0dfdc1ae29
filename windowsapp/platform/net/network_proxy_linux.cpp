// The desktop's proxy settings through GIO. GProxyResolver's default is
// GNOME's settings under GNOME and libproxy elsewhere (environment
// variables, KDE's settings, PAC scripts run by its JavaScript plug-in);
// both come with the desktop, so the client needs no proxy code of its own
// for them. g_proxy_resolver_lookup() is thread-safe and blocks, which is
// why it is only called off the UI thread. GIO does not say whether an
// answer came from automatic detection (WPAD) or a configured script, so
// every answer counts as configured: detection runs only where the
// desktop's settings chose it.
#include "platform/net/network_proxy.h"

#include <gio/gio.h>

namespace morvia::platform {

Result<std::vector<ProxyRoute>> systemProxyRoutes(const std::string& url, std::vector<std::string>* notes) {
    GProxyResolver* resolver = g_proxy_resolver_get_default(); // owned by GIO
    GError* error = nullptr;
    gchar** answers = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!answers) {
        // GIO's resolvers answer direct themselves when a PAC script
        // fails; an error here is the resolver's own (none installed, the
        // settings unreadable), and direct is all there is.
        std::string message = error ? error->message : "no answer";
        if (error) g_error_free(error);
        if (notes) notes->push_back("proxy settings unreadable (" + message + "): going direct");
        return std::vector<ProxyRoute>{ProxyRoute{}};
    }
    std::vector<ProxyRoute> routes;
    for (gchar** a = answers; *a; ++a) {
        // socks:// and the like are skipped: a later entry (or going
        // direct) is the best the client can do with them.
        if (auto route = parseProxyRoute(*a)) {
            routes.push_back(std::move(*route));
        } else if (notes) {
            notes->push_back("proxy settings entry skipped: " + route.error().message());
        }
    }
    g_strfreev(answers);
    return routes;
}

} // namespace morvia::platform
