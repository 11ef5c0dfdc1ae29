#include "platform/gtk_ui_linux.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace morvia::platform::gtkui {
namespace {

std::mutex initMu;
bool initTried = false;
bool initOk = false;
std::thread::id uiThread;
std::atomic<bool> closed{false};

// One queued task. `done` and `ran` are shared with a waiting caller.
struct Pending {
    std::function<void()> task;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
};

gboolean runPending(gpointer data) {
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(data));
    auto& p = **holder;
    if (!closed.load()) {
        p.task();
        p.ran = true;
    }
    {
        std::lock_guard lock(p.mu);
        p.done = true;
    }
    p.cv.notify_all();
    return G_SOURCE_REMOVE;
}

bool queue(const std::shared_ptr<Pending>& p) {
    if (closed.load()) return false;
    {
        std::lock_guard lock(initMu);
        if (!initOk) return false;
    }
    // Always an idle source of the default context: it runs only when the
    // UI thread iterates that context (g_main_context_invoke would run it at
    // once on a calling thread that can acquire the context, which is any
    // thread before the UI loop starts).
    g_idle_add_full(G_PRIORITY_DEFAULT, runPending, new std::shared_ptr<Pending>(p), nullptr);
    return true;
}

} // namespace

bool ensureInitialised() {
    std::lock_guard lock(initMu);
    if (!initTried) {
        initTried = true;
        initOk = gtk_init_check(nullptr, nullptr);
        if (initOk) uiThread = std::this_thread::get_id();
    }
    return initOk && uiThread == std::this_thread::get_id();
}

bool isUiThread() {
    std::lock_guard lock(initMu);
    return initOk && uiThread == std::this_thread::get_id();
}

bool post(std::function<void()> task) {
    auto p = std::make_shared<Pending>();
    p->task = std::move(task);
    return queue(p);
}

bool invokeAndWait(const std::function<void()>& task) {
    if (isUiThread()) {
        task();
        return true;
    }
    auto p = std::make_shared<Pending>();
    p->task = task;
    if (!queue(p)) return false;
    std::unique_lock lock(p->mu);
    // Woken by the task or, every 50 ms, to notice that the UI has closed
    // (then the queued task will never run).
    while (!p->done) {
        if (closed.load()) return false;
        p->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return p->ran;
}

void markClosed() {
    closed.store(true); // waiters poll this flag
}

} // namespace morvia::platform::gtkui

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
    auto u32 = [&](size_t at) { return static_cast<size_t>(u16(at)) | static_cast<size_t>(u16(at + 2)) << 16; };
    if (bytes.size() >= 22 && u16(0) == 0 && u16(2) == 1 && u16(4) >= 1) {
        const size_t size = u32(14), offset = u32(18);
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
    g_free(data);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    if (pixbuf == nullptr) {
        Error e(error ? error->message : "could not load " + path);
        if (error) g_error_free(error);
        return fail(e);
    }
    return pixbuf;
}

} // namespace morvia::platform::gtkwin
