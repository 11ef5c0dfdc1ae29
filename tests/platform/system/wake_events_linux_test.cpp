// The Linux watcher against a stand-in logind on the test's own session bus
// (ctest runs this program inside dbus-run-session).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/system/wake_events.h"
#include "support/test_support.h"

namespace morvia::platform {
namespace {

using namespace std::chrono_literals;

// A connection of its own to the session bus, owning `name` when given.
GDBusConnection* connectToSession(const char* name) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return nullptr;
    }
    if (name != nullptr) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        guint32 outcome = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &outcome);
            g_variant_unref(reply);
        }
        EXPECT_EQ(outcome, 1u) << "the stand-in owns " << name;
    }
    return bus;
}

void emitPrepareForSleep(GDBusConnection* from, bool start) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                              "PrepareForSleep", g_variant_new("(b)", start ? TRUE : FALSE), nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(from, nullptr, nullptr));
}

struct Recorded {
    std::vector<SystemEvent> events;
    size_t resumes() const { return std::count(events.begin(), events.end(), SystemEvent::resumed); }
};

// Runs the default main context (the UI thread's, in the client) until
// `resumes` resume events arrived; false when they do not come at all.
bool waitForResumes(const Recorded& recorded, size_t resumes) {
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (recorded.resumes() < resumes) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

TEST(WakeWatcherLinux, LogindsResumeSignalReachesTheCallback) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a D-Bus session of its own";
    test::EnvOverride bus{"MORVIA_LOGIN1_BUS", "session"};
    GDBusConnection* logind = connectToSession("org.freedesktop.login1");
    GDBusConnection* stranger = connectToSession(nullptr);
    ASSERT_TRUE(logind && stranger);

    Recorded recorded;
    auto watcher = startWakeWatcher([&](SystemEvent e) { recorded.events.push_back(e); });
    for (const auto& problem : watcher->unavailable()) {
        EXPECT_EQ(problem.message().find("logind"), std::string::npos) << problem.message();
    }

    // Going to sleep is not a wake; the resume after it is, once.
    emitPrepareForSleep(logind, true);
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(waitForResumes(recorded, 1)) << "PrepareForSleep(false) never reached the callback";
    EXPECT_EQ(recorded.resumes(), 1u);

    // Only logind speaks for logind: the same signal from another sender is
    // not a wake.
    emitPrepareForSleep(stranger, false);
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(waitForResumes(recorded, 2));
    EXPECT_EQ(recorded.resumes(), 2u);

    watcher->stop();
    watcher.reset();
    g_object_unref(stranger);
    g_object_unref(logind);
}

TEST(WakeWatcherLinux, AnUnknownBusChoiceIsReportedAndTheRestStillWatched) {
    test::EnvOverride bus{"MORVIA_LOGIN1_BUS", "sesion"};
    auto watcher = startWakeWatcher([](SystemEvent) {});
    ASSERT_FALSE(watcher->unavailable().empty());
    EXPECT_EQ(watcher->unavailable().front().message(),
              "logind sleep signals: MORVIA_LOGIN1_BUS must be \"system\" or \"session\", not \"sesion\"");
    watcher->stop();
}

} // namespace
} // namespace morvia::platform
