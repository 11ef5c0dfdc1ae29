#include "platform/tray/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/gtk/icon_picture_linux.h"
#include "platform/gtk/ui_thread_linux.h"
#include "platform/tray/tray_badge.h"
#include "platform/tray/tray_notifications_linux.h"

// The StatusNotifier item the tray shows while a watcher runs. It is the
// library's indicator with the library's own fallback turned off: when the
// watcher goes, the tray itself replaces the indicator with its classic
// icon, which keeps the left-click action and the badge, so two icons never
// show at once.
struct MorviaIndicator {
    AppIndicator parent;
};
struct MorviaIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(MorviaIndicator, morvia_indicator, APP_INDICATOR_TYPE)

static GtkStatusIcon* morviaNoFallback(AppIndicator*) { return nullptr; }
static void morviaNoUnfallback(AppIndicator*, GtkStatusIcon*) {}

static void morvia_indicator_class_init(MorviaIndicatorClass* klass) {
    AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
    base->fallback = morviaNoFallback;
    base->unfallback = morviaNoUnfallback;
}

static void morvia_indicator_init(MorviaIndicator*) {}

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

AppIndicator* newIndicator() {
    GEnumClass* categories = G_ENUM_CLASS(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    auto* indicator = APP_INDICATOR(g_object_new(morvia_indicator_get_type(), "id", "morvia-community", "category",
                                                 category ? category->value_nick : "Communications", "icon-name",
                                                 "mail-message-new", nullptr));
    g_type_class_unref(categories);
    return indicator;
}

// All GTK state is touched on the UI thread only; the public methods carry
// their work there and wait.
//
// The icon follows the panel: a StatusNotifier item while a watcher owns
// its name on the session bus, the classic GtkStatusIcon otherwise, and the
// switch is made whenever the watcher appears or goes (a session that
// starts the client before its panel, a panel restarted). Both forms are
// built from the same remembered state: picture, badge, title, menu.
class GtkTray final : public Tray, public std::enable_shared_from_this<GtkTray> {
public:
    explicit GtkTray(TrayHandlers handlers) : handlers_(std::move(handlers)) {}

    // UI thread.
    void create() {
        menu_ = GTK_MENU(gtk_menu_new());
        g_object_ref_sink(menu_);
        if (statusNotifierHostRuns()) {
            useIndicator();
        } else {
            useClassicIcon();
        }
        // The callbacks hold a weak reference: they do nothing once the
        // tray has gone, and quit() stops the watch.
        watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  &GtkTray::onWatcherAppeared, &GtkTray::onWatcherVanished,
                                  new std::weak_ptr<GtkTray>(weak_from_this()),
                                  [](gpointer data) { delete static_cast<std::weak_ptr<GtkTray>*>(data); });
    }

    Status setIcon(const std::string& icoPath) override {
        std::optional<Error> error = Error("the tray has ended");
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            // Load it here first so a file that cannot be shown is reported.
            auto picture = gtkwin::loadIconPicture(icoPath);
            if (!picture) {
                error = picture.error();
                return;
            }
            // StatusNotifier hosts load the picture from a file they can
            // read: the PNG form, saved beside the ICO (also while the
            // classic icon shows, for a watcher that comes later).
            const std::string png = icoPath + ".png";
            if (auto st = savePicture(*picture, png); !st) {
                error = st.error();
                g_object_unref(*picture);
                return;
            }
            if (picture_) g_object_unref(picture_);
            picture_ = *picture;
            iconPath_ = icoPath;
            pngPath_ = png;
            dropBadge();
            apply();
            error.reset();
        });
        if (error) return fail(*error);
        return {};
    }

    void setTooltip(std::string_view text) override {
        const std::string value(text);
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            tooltip_ = value;
            apply();
        });
    }

    void setAttention(bool on) override {
        gtkui::invokeAndWait([&] {
            if (ended_ || attention_ == on) return;
            attention_ = on;
            if (on) makeBadge();
            apply();
        });
    }
    void setLeftClickHandler(std::function<void()> handler) override {
        gtkui::invokeAndWait([&] { leftClick_ = std::move(handler); });
    }

    std::shared_ptr<TrayMenuItem> addMenuItem(std::string_view title, std::string_view tooltip) override {
        return add(title, tooltip, std::nullopt);
    }

    std::shared_ptr<TrayMenuItem> addCheckItem(std::string_view title, std::string_view tooltip,
                                               bool checked) override {
        return add(title, tooltip, checked);
    }

    void setEnabled(const std::shared_ptr<TrayMenuItem>& item, bool enabled) override {
        gtkui::invokeAndWait([&] {
            auto it = entries_.find(item.get());
            if (!ended_ && it != entries_.end()) gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
        });
    }

    void setVisible(const std::shared_ptr<TrayMenuItem>& item, bool visible) override {
        gtkui::invokeAndWait([&] {
            auto it = entries_.find(item.get());
            if (!ended_ && it != entries_.end()) gtk_widget_set_visible(it->second, visible ? TRUE : FALSE);
        });
    }

    void setChecked(const std::shared_ptr<TrayMenuItem>& item, bool checked) override {
        gtkui::invokeAndWait([&] {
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

    void quit() override {
        bool first = false;
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            ended_ = true;
            first = true;
            if (watch_ != 0) g_bus_unwatch_name(watch_);
            watch_ = 0;
            dropIndicator();
            dropClassicIcon();
            if (menu_) {
                gtk_widget_destroy(GTK_WIDGET(menu_));
                g_object_unref(menu_);
                menu_ = nullptr;
            }
            if (picture_) g_object_unref(picture_);
            if (badged_) g_object_unref(badged_);
            picture_ = badged_ = nullptr;
            for (auto& item : items_) item->close();
        });
        if (first && handlers_.onExit) handlers_.onExit();
    }

    void startReadyTask() {
        if (!handlers_.onReady) return;
        std::thread([self = shared_from_this()] { self->handlers_.onReady(); }).detach();
    }

private:
    // --- the two forms of the icon (UI thread) ---

    void useIndicator() {
        if (indicator_ || ended_) return;
        dropClassicIcon();
        indicator_ = newIndicator();
        app_indicator_set_menu(indicator_, menu_);
        apply();
    }

    void useClassicIcon() {
        if (icon_ || ended_) return;
        dropIndicator();
        icon_ = gtk_status_icon_new_from_icon_name("mail-message-new");
        g_signal_connect(icon_, "activate", G_CALLBACK(onActivate), this);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(onPopupMenu), this);
        apply();
    }

    void dropIndicator() {
        if (!indicator_) return;
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }

    void dropClassicIcon() {
        if (!icon_) return;
        gtk_status_icon_set_visible(icon_, FALSE);
        g_object_unref(icon_);
        icon_ = nullptr;
    }

    // Shows the remembered state in whichever form is up.
    void apply() {
        const bool badged = attention_ && badged_ != nullptr;
        if (indicator_) {
            if (!pngPath_.empty()) app_indicator_set_icon_full(indicator_, pngPath_.c_str(), "Morvia Community");
            if (!badgePath_.empty()) {
                app_indicator_set_attention_icon_full(indicator_, badgePath_.c_str(), tooltip_.c_str());
            }
            if (!tooltip_.empty()) app_indicator_set_title(indicator_, tooltip_.c_str());
            app_indicator_set_status(indicator_, attention_ ? APP_INDICATOR_STATUS_ATTENTION
                                                            : APP_INDICATOR_STATUS_ACTIVE);
        }
        if (icon_) {
            if (GdkPixbuf* shown = badged ? badged_ : picture_) gtk_status_icon_set_from_pixbuf(icon_, shown);
            if (!tooltip_.empty()) gtk_status_icon_set_tooltip_text(icon_, tooltip_.c_str());
        }
    }

    // The badged picture, from the current one, kept until the picture
    // changes; its PNG (for StatusNotifier hosts) beside the plain one.
    // Without a picture, or when the PNG cannot be written, the
    // indicator's status still says it wants attention.
    void makeBadge() {
        if (badged_ || !picture_) return;
        GdkPixbuf* copy = gdk_pixbuf_add_alpha(picture_, FALSE, 0, 0, 0); // a new RGBA copy
        if (!copy) return;
        paintAttentionDot(gdk_pixbuf_get_pixels(copy), gdk_pixbuf_get_width(copy), gdk_pixbuf_get_height(copy),
                          static_cast<size_t>(gdk_pixbuf_get_rowstride(copy)), PixelOrder::rgba);
        badged_ = copy;
        const std::string png = iconPath_ + ".attention.png";
        if (savePicture(badged_, png)) badgePath_ = png;
    }

    // Writes `picture` as a PNG file of the client's own (0600, replaced
    // atomically, never through a link: platform/files/files.h) rather than
    // through gdk-pixbuf's own file writing, which follows links and takes
    // its mode from the umask. UI thread.
    static Status savePicture(GdkPixbuf* picture, const std::string& path) {
        gchar* bytes = nullptr;
        gsize size = 0;
        GError* gerror = nullptr;
        if (!gdk_pixbuf_save_to_buffer(picture, &bytes, &size, "png", &gerror, nullptr)) {
            Error e(gerror ? gerror->message : "could not encode " + path);
            if (gerror) g_error_free(gerror);
            return fail(e);
        }
        Status st = writeFileAtomic(path, std::string_view(bytes, size), 0600);
        g_free(bytes);
        return st;
    }

    void dropBadge() {
        if (badged_) g_object_unref(badged_);
        badged_ = nullptr;
        badgePath_.clear();
        if (attention_) makeBadge();
    }

    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (auto self = static_cast<std::weak_ptr<GtkTray>*>(data)->lock()) self->useIndicator();
    }

    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = static_cast<std::weak_ptr<GtkTray>*>(data)->lock()) self->useClassicIcon();
    }

    std::shared_ptr<TrayMenuItem> add(std::string_view title, std::string_view tooltip, std::optional<bool> checked) {
        auto item = std::make_shared<TrayMenuItem>();
        const std::string t(title), tip(tooltip);
        gtkui::invokeAndWait([&] {
            if (ended_) return;
            GtkWidget* entry = nullptr;
            if (checked) {
                entry = gtk_check_menu_item_new_with_label(t.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), *checked ? TRUE : FALSE);
                checkEntries_[item.get()] = GTK_CHECK_MENU_ITEM(entry);
            } else {
                entry = gtk_menu_item_new_with_label(t.c_str());
            }
            gtk_widget_set_tooltip_text(entry, tip.c_str());
            items_.push_back(item);
            entries_[item.get()] = entry;
            g_signal_connect(entry, "activate", G_CALLBACK(onItemActivated), item.get());
            gtk_widget_show(entry);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
        });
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
        if (self->menu_) gtk_menu_popup_at_pointer(self->menu_, nullptr);
    }

    TrayHandlers handlers_;
    GtkMenu* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* icon_ = nullptr;
    std::function<void()> leftClick_;
    // UI thread: what either form of the icon shows.
    std::string iconPath_;  // the ICO; notifications carry it
    std::string pngPath_;   // its PNG form, for StatusNotifier hosts
    std::string badgePath_; // the badged PNG, once made
    GdkPixbuf* picture_ = nullptr;
    GdkPixbuf* badged_ = nullptr;
    std::string tooltip_;
    bool attention_ = false;
    guint watch_ = 0;
    std::vector<std::shared_ptr<TrayMenuItem>> items_;
    std::map<const TrayMenuItem*, GtkCheckMenuItem*> checkEntries_; // UI thread
    std::map<const TrayMenuItem*, GtkWidget*> entries_;              // UI thread; every item's
    std::atomic<bool> ended_{false};
};

} // namespace

Result<std::shared_ptr<Tray>> startTray(TrayHandlers handlers) {
    if (!gtkui::ensureInitialised()) return fail("no display is available for the tray");
    auto tray = std::make_shared<GtkTray>(std::move(handlers));
    if (!gtkui::invokeAndWait([&] { tray->create(); })) return fail("the tray could not be created");
    tray->startReadyTask();
    return tray;
}

} // namespace morvia::platform
