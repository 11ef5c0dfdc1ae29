#include "platform/gtk/ui_thread_linux.h"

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
