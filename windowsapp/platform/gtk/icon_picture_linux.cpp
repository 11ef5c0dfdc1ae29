/*
 * Reads an icon file whole into memory, narrows the view to the embedded PNG when the first ICO
 * entry holds one, and decodes that view with a GdkPixbufLoader. The result is a pixbuf reference
 * owned by the caller, or the first GLib error met.
 */
#include "platform/gtk/icon_picture_linux.h"

#include <gtk/gtk.h>

#include <string_view>

namespace morvia::platform::gtkwin {

Result<GdkPixbuf*> loadIconPicture(const std::string& path) {
    gchar* data = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &data, &length, &error)) {
        Error e(error ? error->message : "could not read " + path);
        if (error) g_error_free(error);
        return fail(e);
    }
    std::string_view bytes(data, length);
    // One-image ICO whose image is a PNG: hand the PNG to the loader.
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                                       static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8; };
    // ICO numbers are little-endian: the bytes 16 00 00 00 in hex read as 22.
    auto u32 = [&](size_t at) { return static_cast<size_t>(u16(at)) | static_cast<size_t>(u16(at + 2)) << 16; };
    // An ICO starts with a 6-byte header and 16-byte entries, so 22 bytes are needed to read the
    // first entry. Further entries are not examined.
    if (bytes.size() >= 22 && u16(0) == 0 && u16(2) == 1 && u16(4) >= 1) {
        const size_t size = u32(14), offset = u32(18);
        // Checking offset first keeps the subtraction from wrapping. In a 100-byte file, offset 90
        // with size 20 fails as 20 > 10, and the whole file goes to the loader.
        if (offset <= bytes.size() && size <= bytes.size() - offset &&
            bytes.substr(offset, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
            bytes = bytes.substr(offset, size);
        }
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    // A loader is closed exactly once; after a failed write its error is the one reported.
    const bool ok = written ? gdk_pixbuf_loader_close(loader, &error) : (gdk_pixbuf_loader_close(loader, nullptr), false);
    // The view in bytes points into data, so this waits until the loader has been fed.
    g_free(data);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns its pixbuf; without this extra reference the unref below could destroy it.
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    if (pixbuf == nullptr) {
        // The loader can finish without an error yet have no picture, hence the fallback text.
        Error e(error ? error->message : "could not load " + path);
        if (error) g_error_free(error);
        return fail(e);
    }
    return pixbuf;
}

} // namespace morvia::platform::gtkwin
