#include "platform/system/external.h"

#include <gio/gio.h>

namespace morvia::platform {

Status openExternally(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string reason = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return fail("could not open the address in its default program: " + reason);
}

Status showFolder(const std::filesystem::path& folder) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string reason = error ? error->message : "not an absolute path";
        if (error) g_error_free(error);
        return fail("could not open the folder: " + reason);
    }
    const bool launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (launched) return {};
    std::string reason = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return fail("could not open the folder: " + reason);
}

Result<std::filesystem::path> downloadsFolder() {
    // GLib reads user-dirs.dirs once, at the first call.
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
        return std::filesystem::path(dir);
    }
    const gchar* home = g_get_home_dir();
    if (home == nullptr || *home == '\0') return fail("the home folder is unknown");
    return std::filesystem::path(home) / "Downloads";
}

} // namespace morvia::platform
