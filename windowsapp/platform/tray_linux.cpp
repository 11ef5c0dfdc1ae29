/*
 * Puts an icon with a menu in the tray of a GTK desktop, as an AppIndicator when a StatusNotifier
 * watcher is running and as a GtkStatusIcon otherwise. startTray() initialises GTK, builds the
 * widgets on the UI thread and then starts onReady on a thread of its own. Later calls reach the
 * widgets through gtkui::invokeAndWait and leave them alone once quit() has set ended_. Clicks
 * travel the other way, from a GTK signal to a TrayMenuItem or the left-click handler.
 * Notifications go out through desktopnotify::show() with the last icon that was set successfully.
 */
#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/gtk_ui_linux.h"
#include "platform/notifications_linux.h"

namespace morvia::platform {
namespace {

inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

// Whether a StatusNotifier host is there to show an indicator: the watcher
// name has an owner on the session bus.
bool statusNotifierHostRuns() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        if (error) g_error_free(error);
        return false;
    }
    // Asks the bus itself, which answers whether or not a watcher exists. An error or a wait of
    // over 2000 ms leaves `owned` false, so the tray falls back to GtkStatusIcon.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    bool owned = false;
    if (reply != nullptr) {
        gboolean value = FALSE;
        g_variant_get(reply, "(b)", &value);
        owned = value;
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    g_object_unref(bus);
    return owned;
}

// All GTK state is touched on the UI thread only; the public methods carry
// their work there and wait.
class GtkTray final : public Tray, public std::enable_shared_from_this<GtkTray> {
public:
    explicit GtkTray(TrayHandlers handlers) : handlers_(std::move(handlers)) {}

    // UI thread.
    void create() {
        menu_ = GTK_MENU(gtk_menu_new());
        // Takes a reference of the tray's own, so menu_ stays a valid pointer until quit()
        // releases it, even after the widget is destroyed.
        g_object_ref_sink(menu_);
        // Decided once for the tray's life: one of indicator_ and icon_ is set and the other stays
        // null, which is why later methods test each. onActivate is connected in the second branch
        // alone, so leftClick_ is called only with a status icon.
        if (statusNotifierHostRuns()) {
            indicator_ = app_indicator_new("morvia-community", "mail-message-new",
                                           APP_INDICATOR_CATEGORY_COMMUNICATIONS);
            app_indicator_set_menu(indicator_, menu_);
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        } else {
            icon_ = gtk_status_icon_new_from_icon_name("mail-message-new");
            g_signal_connect(icon_, "activate", G_CALLBACK(onActivate), this);
            g_signal_connect(icon_, "popup-menu", G_CALLBACK(onPopupMenu), this);
        }
    }

    Status setIcon(const std::string& icoPath) override {
        // Starts as the answer for a task that never runs or finds ended_ set; the paths below
        // replace it with their own error or clear it on success.
        std::optional<Error> error = Error("the tray has ended");
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            // Load it here first so a file that cannot be shown is reported.
            auto picture = gtkwin::loadIconPicture(icoPath);
            if (!picture) {
                error = picture.error();
                return;
            }
            if (indicator_) {
                // StatusNotifier hosts load the picture from a file they can
                // read: the PNG form, saved beside the ICO.
                const std::string png = icoPath + ".png";
                GError* gerror = nullptr;
                if (!gdk_pixbuf_save(*picture, png.c_str(), "png", &gerror, nullptr)) {
                    error = Error(gerror ? gerror->message : "could not write " + png);
                    if (gerror) g_error_free(gerror);
                    g_object_unref(*picture);
                    return;
                }
                app_indicator_set_icon_full(indicator_, png.c_str(), "Morvia Community");
            }
            if (icon_) gtk_status_icon_set_from_pixbuf(icon_, *picture);
            g_object_unref(*picture);
            // Recorded only after the picture was loaded and applied, so a failed call leaves
            // notifications with the previous one.
            iconPath_ = icoPath;
            error.reset();
        });
        if (error) return fail(*error);
        return {};
    }

    void setTooltip(std::string_view text) override {
        // The copy gives the C calls below a terminated string, which a string_view does not
        // promise.
        const std::string value(text);
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            if (indicator_) app_indicator_set_title(indicator_, value.c_str());
            if (icon_) gtk_status_icon_set_tooltip_text(icon_, value.c_str());
        });
    }

    void setLeftClickHandler(std::function<void()> handler) override {
        // An empty handler brings back the default in onActivate(), which opens the menu.
        gtkui::invokeAndWait([&] { leftClick_ = std::move(handler); });
    }

    std::shared_ptr<TrayMenuItem> addMenuItem(std::string_view title, std::string_view tooltip) override {
        return add(title, tooltip, std::nullopt);
    }

    std::shared_ptr<TrayMenuItem> addCheckItem(std::string_view title, std::string_view tooltip,
                                               bool checked) override {
        return add(title, tooltip, checked);
    }

    void setChecked(const std::shared_ptr<TrayMenuItem>& item, bool checked) override {
        gtkui::invokeAndWait([&] {
            // Plain entries and items of another tray are not in the map, so for them the call
            // does nothing.
            auto it = checkEntries_.find(item.get());
            if (ended_ || it == checkEntries_.end()) return;
            // Setting the mark activates the entry; that is not a click.
            g_signal_handlers_block_by_func(it->second, reinterpret_cast<gpointer>(onItemActivated), item.get());
            gtk_check_menu_item_set_active(it->second, checked ? TRUE : FALSE);
            g_signal_handlers_unblock_by_func(it->second, reinterpret_cast<gpointer>(onItemActivated), item.get());
        });
    }

    Status notify(std::string_view title, std::string_view body, std::function<void()> onClick) override {
        std::string icon;
        // Only the path is read on the UI thread; show() then waits for the service on the
        // caller's thread. With no icon set yet the path is empty and show() leaves out the image
        // hint.
        gtkui::invokeAndWait([&] { icon = iconPath_; });
        return desktopnotify::show(std::string(title), std::string(body), icon, std::move(onClick));
    }

    void addSeparator() override {
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            GtkWidget* separator = gtk_separator_menu_item_new();
            gtk_widget_show(separator);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
        });
    }

    // Takes the tray down on the UI thread, then runs onExit on the caller's thread. `first` is
    // true only for the call that did the teardown, so repeated or competing calls do not run
    // onExit again.
    void quit() override {
        bool first = false;
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            ended_ = true;
            first = true;
            if (indicator_) {
                app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
                g_object_unref(indicator_);
                indicator_ = nullptr;
            }
            if (icon_) {
                gtk_status_icon_set_visible(icon_, FALSE);
                g_object_unref(icon_);
                icon_ = nullptr;
            }
            if (menu_) {
                // Destroying the menu also destroys its entries, so the pointers in checkEntries_
                // are dead from here on; ended_ keeps setChecked() from using them.
                gtk_widget_destroy(GTK_WIDGET(menu_));
                g_object_unref(menu_);
                menu_ = nullptr;
            }
            for (auto& item : items_) item->close();
        });
        if (first && handlers_.onExit) handlers_.onExit();
    }

    // Needs the tray to be held by a shared_ptr already, so it cannot move into the constructor.
    // The detached thread keeps its own reference, so the tray outlives the callback. onReady may
    // begin before startTray() has returned.
    void startReadyTask() {
        if (!handlers_.onReady) return;
        std::thread([self = shared_from_this()] { self->handlers_.onReady(); }).detach();
    }

private:
    std::shared_ptr<TrayMenuItem> add(std::string_view title, std::string_view tooltip, std::optional<bool> checked) {
        auto item = std::make_shared<TrayMenuItem>();
        const std::string t(title), tip(tooltip);
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            GtkWidget* entry = nullptr;
            // Tests whether a value is present, not what it is: false still makes a check entry,
            // just unmarked, while nullopt makes a plain one.
            if (checked) {
                entry = gtk_check_menu_item_new_with_label(t.c_str());
                // Set before the signal is connected below, so an initial mark does not count as a
                // click.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), *checked ? TRUE : FALSE);
                checkEntries_[item.get()] = GTK_CHECK_MENU_ITEM(entry);
            } else {
                entry = gtk_menu_item_new_with_label(t.c_str());
            }
            gtk_widget_set_tooltip_text(entry, tip.c_str());
            // Keeps the item alive for the raw pointer given to the signal handler. quit() closes
            // the items but leaves them in this list.
            items_.push_back(item);
            g_signal_connect(entry, "activate", G_CALLBACK(onItemActivated), item.get());
            gtk_widget_show(entry);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
        });
        // Read on the caller's thread. A call made after quit() gets a closed item, not a null
        // pointer.
        if (ended_) item->close();
        return item;
    }

    static void onItemActivated(GtkMenuItem* entry, gpointer data) {
        auto* item = static_cast<TrayMenuItem*>(data);
        // GTK has already flipped a check mark; put it back: the client
        // sets it once it has acted (setChecked).
        if (GTK_IS_CHECK_MENU_ITEM(entry)) {
            auto* check = GTK_CHECK_MENU_ITEM(entry);
            g_signal_handlers_block_by_func(entry, reinterpret_cast<gpointer>(onItemActivated), data);
            // Say the mark is on: the click turns it off, this turns it on again, and click()
            // runs; the client's setChecked(item, false) then clears it. Without the block around
            // it, this change would enter the handler again.
            gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
            g_signal_handlers_unblock_by_func(entry, reinterpret_cast<gpointer>(onItemActivated), data);
        }
        item->click();
    }

    static void onActivate(GtkStatusIcon* icon, gpointer data) {
        auto* self = static_cast<GtkTray*>(data);
        if (self->leftClick_) {
            self->leftClick_();
        } else {
            onPopupMenu(icon, 1, gtk_get_current_event_time(), data);
        }
    }

    static void onPopupMenu(GtkStatusIcon*, guint, guint, gpointer data) {
        auto* self = static_cast<GtkTray*>(data);
        // A null event makes GTK use the current one, so the button and time passed to this
        // handler are not needed.
        if (self->menu_) gtk_menu_popup_at_pointer(self->menu_, nullptr);
    }

    TrayHandlers handlers_;
    GtkMenu* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* icon_ = nullptr;
    std::function<void()> leftClick_;
    std::string iconPath_; // UI thread; the picture notifications carry
    std::vector<std::shared_ptr<TrayMenuItem>> items_;
    std::map<const TrayMenuItem*, GtkCheckMenuItem*> checkEntries_; // UI thread
    // Written on the UI thread; atomic because add() also reads it on the caller's thread.
    std::atomic<bool> ended_{false};
};

} // namespace

Result<std::shared_ptr<Tray>> startTray(TrayHandlers handlers) {
    if (!gtkui::ensureInitialised()) return fail("no display is available for the tray");
    auto tray = std::make_shared<GtkTray>(std::move(handlers));
    // Waits for the widgets to exist, so onReady, started next, can already add entries.
    if (!gtkui::invokeAndWait([&] { tray->create(); })) return fail("the tray could not be created");
    tray->startReadyTask();
    return tray;
}

} // namespace morvia::platform
