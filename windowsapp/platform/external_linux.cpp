/*
 * Asks GIO to launch the URI's default handler and turns a failure into an error Status, copying
 * GLib's message before freeing it.
 */
#include "platform/external.h"

#include <gio/gio.h>

namespace morvia::platform {

Status openExternally(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string reason = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return fail("could not open the address in its default program: " + reason);
}

} // namespace morvia::platform
