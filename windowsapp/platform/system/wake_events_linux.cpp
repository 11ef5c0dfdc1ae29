#include "platform/system/wake_events.h"
#include "platform/system/wake_delivery.h"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvia::platform {
namespace {

constexpr char kLogin1Name[] = "org.freedesktop.login1";
constexpr char kLogin1Path[] = "/org/freedesktop/login1";
constexpr char kLogin1Manager[] = "org.freedesktop.login1.Manager";
constexpr int kBusCallTimeoutMs = 5000;


gpointer newRef(const DeliveryRef& delivery) { return new DeliveryRef(delivery); }
void freeRef(gpointer data) { delete static_cast<DeliveryRef*>(data); }

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    // A signal of another shape (a stand-in gone wrong) is ignored.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) (*static_cast<DeliveryRef*>(data))->deliver(SystemEvent::resumed);
}

// What the network handlers share: the delivery, and whether the network
// was last seen up with full connectivity. Touched only on the thread whose
// main context the monitor signals on.
struct NetworkWatch {
    DeliveryRef delivery;
    bool up = false;
};

bool fullyUp(GNetworkMonitor* monitor) {
    return g_network_monitor_get_network_available(monitor) &&
           g_network_monitor_get_connectivity(monitor) == G_NETWORK_CONNECTIVITY_FULL;
}

// The netlink monitor says "network-changed" for every change of routes
// (another Wi-Fi, a VPN, a cable plugged in), each worth a check while the
// network is available.
using WatchRef = std::shared_ptr<NetworkWatch>;

void onNetworkChanged(GNetworkMonitor* monitor, gboolean available, gpointer data) {
    auto& watch = *static_cast<WatchRef*>(data);
    watch->up = fullyUp(monitor);
    if (available) watch->delivery->deliver(SystemEvent::networkAvailable);
}

// NetworkManager's monitor (GIO's choice wherever NetworkManager runs)
// tells only its properties' changes: the network counts as back when it
// is available with full connectivity again.
void onNetworkProperty(GNetworkMonitor* monitor, GParamSpec*, gpointer data) {
    auto& watch = *static_cast<WatchRef*>(data);
    const bool up = fullyUp(monitor);
    const bool back = up && !watch->up;
    watch->up = up;
    if (back) watch->delivery->deliver(SystemEvent::networkAvailable);
}

// Each handler holds a reference of its own: GLib frees a handler's data
// when its last emission has finished, whichever thread disconnects it.
void freeWatchClosure(gpointer data, GClosure*) { delete static_cast<WatchRef*>(data); }

Error glibError(std::string_view what, GError* error) {
    Error out(std::string(what) + ": " + (error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return out;
}

// The bus logind is listened on: the system bus, or the one
// MORVIA_LOGIN1_BUS names ("system" or "session").
Result<GBusType> login1BusType() {
    const char* chosen = std::getenv("MORVIA_LOGIN1_BUS");
    if (chosen == nullptr || *chosen == '\0' || std::string_view(chosen) == "system") return G_BUS_TYPE_SYSTEM;
    if (std::string_view(chosen) == "session") return G_BUS_TYPE_SESSION;
    return fail("MORVIA_LOGIN1_BUS must be \"system\" or \"session\", not \"" + std::string(chosen) + "\"");
}

class LinuxWakeWatcher final : public WakeWatcher {
public:
    explicit LinuxWakeWatcher(std::function<void(SystemEvent)> onEvent) : delivery_(std::make_shared<WakeDelivery>()) {
        delivery_->onEvent = std::move(onEvent);
        if (auto st = watchLogind(); !st) unavailable_.push_back(Error::wrap("logind sleep signals", st.error()));
        watchNetwork();
    }
    ~LinuxWakeWatcher() override { stop(); }

    void stop() override {
        std::lock_guard lock(stopMu_);
        delivery_->clear();
        if (bus_ != nullptr) {
            g_dbus_connection_signal_unsubscribe(bus_, subscription_);
            g_object_unref(bus_);
            bus_ = nullptr;
        }
        if (monitor_ != nullptr) {
            for (gulong handler : networkHandlers_) g_signal_handler_disconnect(monitor_, handler);
            networkHandlers_.clear();
            monitor_ = nullptr; // the default monitor is borrowed
        }
    }

    const std::vector<Error>& unavailable() const override { return unavailable_; }

private:
    Status watchLogind() {
        auto type = login1BusType();
        if (!type) return fail(type.error());
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(*type, nullptr, &error);
        if (bus == nullptr) return fail(glibError("no bus", error));
        subscription_ = g_dbus_connection_signal_subscribe(bus, kLogin1Name, kLogin1Manager, "PrepareForSleep",
                                                           kLogin1Path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           onPrepareForSleep, newRef(delivery_), freeRef);
        bus_ = bus;
        // A round trip after the match rule was sent: once the bus answers,
        // it has the rule, so a signal sent after start returns is seen.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
        if (reply == nullptr) return fail(glibError("the bus did not answer", error));
        g_variant_unref(reply);
        return {};
    }

    void watchNetwork() {
        // Borrowed: the process's one monitor, bound to the default main
        // context when first made on a thread without a context of its own.
        monitor_ = g_network_monitor_get_default();
        if (monitor_ == nullptr) {
            unavailable_.push_back(Error("network changes: GIO has no network monitor"));
            return;
        }
        auto watch = std::make_shared<NetworkWatch>(NetworkWatch{delivery_, fullyUp(monitor_)});
        networkHandlers_.push_back(g_signal_connect_data(monitor_, "network-changed", G_CALLBACK(onNetworkChanged),
                                                         new WatchRef(watch), freeWatchClosure, GConnectFlags(0)));
        for (const char* property : {"notify::network-available", "notify::connectivity"}) {
            networkHandlers_.push_back(g_signal_connect_data(monitor_, property, G_CALLBACK(onNetworkProperty),
                                                             new WatchRef(watch), freeWatchClosure, GConnectFlags(0)));
        }
    }

    DeliveryRef delivery_;
    std::vector<Error> unavailable_; // written by the constructor only
    std::mutex stopMu_;
    GDBusConnection* bus_ = nullptr; // guarded by stopMu_ after construction
    guint subscription_ = 0;
    GNetworkMonitor* monitor_ = nullptr; // guarded by stopMu_ after construction
    std::vector<gulong> networkHandlers_;
};

} // namespace

std::shared_ptr<WakeWatcher> startWakeWatcher(std::function<void(SystemEvent)> onEvent) {
    return std::make_shared<LinuxWakeWatcher>(std::move(onEvent));
}

} // namespace morvia::platform
