/*
 * Sends desktop notifications over the session bus and routes clicks on them back to the caller's
 * handlers. show() gets the shared connection from bus(), which subscribes to the service's
 * signals on first use, then makes a blocking Notify call and files the click handler under the id
 * in the reply. onSignal() later looks that id up, runs the handler for a click and drops it when
 * the notification closes. The connection and the handlers sit in one process-wide State behind a
 * mutex.
 */
#include "platform/tray/tray_notifications_linux.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

#include "platform/gtk/ui_thread_linux.h"

namespace morvia::platform::desktopnotify {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

// The bus, the signal subscription and the click handlers of notifications
// still on screen, by the service's id. Guarded by mu; the subscription is
// made on the UI thread, so its signals arrive there.
struct State {
    std::mutex mu;
    GDBusConnection* bus = nullptr;
    // Set last in bus(), so true means `bus` is non-null and the signals are connected.
    bool subscribed = false;
    std::map<guint32, std::function<void()>> clicks;
};

State& state() {
    static State s;
    return s;
}

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
              gpointer) {
    State& s = state();
    guint32 id = 0;
    std::function<void()> click;
    if (g_strcmp0(signal, "ActionInvoked") == 0) {
        const gchar* key = nullptr;
        // "&s" borrows the string from `parameters`, so `key` is not freed and is valid only
        // during this call.
        g_variant_get(parameters, "(u&s)", &id, &key);
        std::lock_guard lock(s.mu);
        if (auto it = s.clicks.find(id); it != s.clicks.end() && g_strcmp0(key, "default") == 0) click = it->second;
    } else if (g_strcmp0(signal, "NotificationClosed") == 0) {
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        std::lock_guard lock(s.mu);
        s.clicks.erase(id);
    }
    // Runs after the lock is released: a handler that called show() would otherwise lock mu a
    // second time on this thread.
    if (click) click();
}

Result<GDBusConnection*> bus() {
    State& s = state();
    {
        // The lock must end before invokeAndWait below, whose task takes mu on the UI thread;
        // holding it while waiting would deadlock.
        std::lock_guard lock(s.mu);
        if (s.subscribed) return s.bus;
    }
    Status result;
    const bool ran = gtkui::invokeAndWait([&] {
        std::lock_guard lock(s.mu);
        // Two threads can both pass the first check; the second task to run stops here, so signals
        // are not delivered twice.
        if (s.subscribed) return;
        GError* error = nullptr;
        if (!s.bus) s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!s.bus) {
            result = fail(std::string("no session bus: ") + (error ? error->message : "unknown"));
            if (error) g_error_free(error);
            return;
        }
        // Never unsubscribed: the process's one subscription.
        g_dbus_connection_signal_subscribe(s.bus, kService, kService, nullptr, kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onSignal, nullptr, nullptr);
        s.subscribed = true;
    });
    if (!ran) return fail("the UI has closed");
    if (!result) return fail(result.error());
    std::lock_guard lock(s.mu);
    return s.bus;
}

// D-Bus strings must be UTF-8 (GVariant refuses anything else), so bytes
// that are not become U+FFFD before escaping.
std::string markupEscaped(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    gchar* escaped = g_markup_escape_text(valid, -1);
    std::string out(escaped);
    g_free(escaped);
    g_free(valid);
    return out;
}

} // namespace

NotificationTexts notificationTexts(std::string_view title, std::string_view body) {
    return {markupEscaped(title), markupEscaped(body)};
}

Status show(const std::string& title, const std::string& body, const std::string& iconPath,
            std::function<void()> onClick) {
    auto connection = bus();
    if (!connection) return fail(connection.error());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions go as pairs of key and label. The key must stay the "default" that onSignal()
    // compares with, or clicks are ignored.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("morvia-community"));
    if (!iconPath.empty()) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(iconPath.c_str()));
    const NotificationTexts texts = notificationTexts(title, body);
    GError* error = nullptr;
    // Blocks the calling thread for up to 5000 ms. The 0 asks for a new notification instead of
    // replacing one, and -1 leaves the display time to the service. g_variant_new consumes both
    // builders, so neither is cleared here.
    GVariant* reply = g_dbus_connection_call_sync(
        *connection, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", "Morvia Community", 0u, iconPath.c_str(), texts.summary.c_str(),
                      texts.body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        std::string reason = error ? error->message : "no reply";
        if (error) g_error_free(error);
        return fail("the notification service did not show it: " + reason);
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (onClick) {
        State& s = state();
        std::lock_guard lock(s.mu);
        s.clicks[id] = std::move(onClick);
    }
    return {};
}

} // namespace morvia::platform::desktopnotify
