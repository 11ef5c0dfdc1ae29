#include "platform/window/native_window.h"

#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gtk/icon_picture_linux.h"
#include "platform/gtk/ui_thread_linux.h"
#include "platform/window/window_tracking_linux.h"

namespace morvia::platform {
namespace {

// Live tracked windows and the events set on each (none until
// setWindowEvents). Read and written on the UI thread only (every window
// call runs there).
struct TrackedWindow {
    std::optional<WindowEvents> events;
};
std::map<GtkWindow*, TrackedWindow>& tracked() {
    static std::map<GtkWindow*, TrackedWindow> windows;
    return windows;
}

GtkWindow* live(uintptr_t window) {
    auto* w = reinterpret_cast<GtkWindow*>(window);
    return tracked().contains(w) ? w : nullptr;
}

// The events of `widget`, copied: a callback may set new ones, or destroy
// the window, while it runs. nullopt for a window without events.
std::optional<WindowEvents> eventsOf(GtkWidget* widget) {
    auto it = tracked().find(GTK_WINDOW(widget));
    if (it == tracked().end()) return std::nullopt;
    return it->second.events;
}

gboolean onDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer) {
    const auto events = eventsOf(widget);
    if (!events) return FALSE; // GTK destroys it
    if (events->closeRequested && events->closeRequested()) return TRUE; // hidden, not destroyed
    // Not the client's: destroyed, as a window without the client is.
    gtk_widget_destroy(widget);
    return TRUE;
}

struct ParsedShortcut {
    guint key;
    GdkModifierType mods;
    uint32_t command;
};

// The window's shortcuts; UI thread only.
std::vector<ParsedShortcut>& parsedShortcuts() {
    static std::vector<ParsedShortcut> parsed;
    return parsed;
}

gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
    const guint key = gdk_keyval_to_lower(event->keyval);
    const auto mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    for (const auto& s : parsedShortcuts()) {
        if (s.key != key || s.mods != mods) continue;
        const auto events = eventsOf(widget);
        if (!events) return FALSE;
        // Taken whether or not the client knows the command: a window has
        // nothing else to do with it here.
        if (events->command) events->command(s.command);
        return TRUE;
    }
    return FALSE; // everything else goes to the page
}

// The keyboard focus coming to the window is its activation.
gboolean onFocusChange(GtkWidget* widget, GdkEventFocus* event, gpointer) {
    if (event->in) {
        const auto events = eventsOf(widget);
        if (events && events->activated) events->activated();
    }
    return FALSE; // GTK's own focus handling goes on
}

void onDestroy(GtkWidget* widget, gpointer) {
    tracked().erase(GTK_WINDOW(widget));
}

// Runs `fn` on the UI thread; the default result when that cannot happen.
template <typename T, typename Fn>
T onUi(T fallback, Fn&& fn) {
    T result = fallback;
    gtkui::invokeAndWait([&] { result = fn(); });
    return result;
}

class GtkWindowSystem final : public NativeWindowSystem {
public:
    bool isVisible(uintptr_t window) override {
        return onUi(false, [&] {
            GtkWindow* w = live(window);
            return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
        });
    }
    bool isMinimized(uintptr_t window) override {
        return onUi(false, [&] {
            GtkWindow* w = live(window);
            GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
            return g != nullptr && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        });
    }
    void show(uintptr_t window, bool restore) override {
        gtkui::invokeAndWait([&] {
            if (GtkWindow* w = live(window)) {
                if (restore) gtk_window_deiconify(w);
                gtk_widget_show(GTK_WIDGET(w));
            }
        });
    }
    void hide(uintptr_t window) override {
        gtkui::invokeAndWait([&] {
            if (GtkWindow* w = live(window)) gtk_widget_hide(GTK_WIDGET(w));
        });
    }
    void setForeground(uintptr_t window) override {
        gtkui::invokeAndWait([&] {
            if (GtkWindow* w = live(window)) gtk_window_present(w);
        });
    }
    bool move(uintptr_t window, const windowBounds& b, Repaint repaint) override {
        return onUi(false, [&] {
            GtkWindow* w = live(window);
            if (w == nullptr || b.width <= 0 || b.height <= 0) return false;
            gtk_window_move(w, b.x, b.y);
            gtk_window_resize(w, b.width, b.height);
            if (repaint == Repaint::yes) gtk_widget_queue_draw(GTK_WIDGET(w));
            return true;
        });
    }
    std::optional<windowRect> windowRectOf(uintptr_t window) override {
        return onUi(std::optional<windowRect>{}, [&]() -> std::optional<windowRect> {
            GtkWindow* w = live(window);
            if (w == nullptr) return std::nullopt;
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(w, &x, &y);
            gtk_window_get_size(w, &width, &height);
            return windowRect{x, y, x + width, y + height};
        });
    }
    std::optional<windowRect> workArea() override {
        return onUi(std::optional<windowRect>{}, []() -> std::optional<windowRect> {
            GdkDisplay* display = gdk_display_get_default();
            if (display == nullptr) return std::nullopt;
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
            if (monitor == nullptr) return std::nullopt;
            GdkRectangle r{};
            gdk_monitor_get_workarea(monitor, &r);
            return windowRect{r.x, r.y, r.x + r.width, r.y + r.height};
        });
    }
    bool isMaximized(uintptr_t window) override {
        return onUi(false, [&] {
            GtkWindow* w = live(window);
            return w != nullptr && gtk_window_is_maximized(w);
        });
    }
    void maximize(uintptr_t window) override {
        gtkui::invokeAndWait([&] {
            if (GtkWindow* w = live(window)) gtk_window_maximize(w);
        });
    }
    std::vector<windowRect> monitorWorkAreas() override {
        return onUi(std::vector<windowRect>{}, [] {
            std::vector<windowRect> areas;
            GdkDisplay* display = gdk_display_get_default();
            const int n = display ? gdk_display_get_n_monitors(display) : 0;
            for (int i = 0; i < n; ++i) {
                GdkRectangle r{};
                gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
                areas.push_back(windowRect{r.x, r.y, r.x + r.width, r.y + r.height});
            }
            return areas;
        });
    }
    uintptr_t rootAncestor(uintptr_t window) override {
        return onUi(uintptr_t{0}, [&]() -> uintptr_t {
            GtkWindow* w = live(window);
            return w ? reinterpret_cast<uintptr_t>(gtk_widget_get_toplevel(GTK_WIDGET(w))) : 0;
        });
    }
    Status setWindowEvents(uintptr_t window, WindowEvents events) override {
        bool found = false;
        gtkui::invokeAndWait([&] {
            auto it = tracked().find(reinterpret_cast<GtkWindow*>(window));
            if (it == tracked().end()) return;
            it->second.events = std::move(events);
            found = true;
        });
        if (!found) return fail("invalid window handle");
        return {};
    }
    void setKeyCommands(std::vector<KeyCommand> commands) override {
        std::vector<ParsedShortcut> parsed;
        gtkui::invokeAndWait([&] {
            for (const auto& k : commands) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(k.keys.c_str(), &key, &mods);
                if (key != 0) parsed.push_back({gdk_keyval_to_lower(key), mods, k.command});
            }
            parsedShortcuts() = std::move(parsed);
        });
    }
    Status setWindowIcon(uintptr_t window, const std::filesystem::path& icoFile) override {
        std::optional<Error> error = Error("invalid window handle");
        gtkui::invokeAndWait([&] {
            GtkWindow* w = live(window);
            if (w == nullptr) return;
            auto picture = gtkwin::loadIconPicture(icoFile.string());
            if (!picture) {
                error = Error(picture.error().message(), Error::Kind::generic, 1);
                return;
            }
            gtk_window_set_icon(w, *picture); // small and large alike
            g_object_unref(*picture);
            error.reset();
        });
        if (error) return fail(*error);
        return {};
    }
};

} // namespace

NativeWindowSystem& nativeWindowSystem() {
    static GtkWindowSystem system;
    return system;
}

namespace gtkwin {

void track(GtkWindow* window) {
    tracked()[window] = TrackedWindow{};
    g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusChange), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(onFocusChange), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
}

} // namespace gtkwin
} // namespace morvia::platform
