// The GTK window system's events on a real GtkWindow (Xvfb): which signals
// become close requests, commands and activations, what a window without
// events does, and a window destroyed by a close the events did not take.
// The signals are emitted here as the window manager's and the keyboard's
// events would reach GTK.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/ui_thread_linux.h"
#include "platform/window/native_window.h"
#include "platform/window/window_tracking_linux.h"

namespace morvia {
namespace {

struct GtkWindowEvents : testing::Test {
    GtkWidget* window = nullptr;
    std::vector<std::string> seen;
    bool closeTaken = true;

    void SetUp() override {
        if ((!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) || !platform::gtkui::ensureInitialised()) {
            GTEST_SKIP() << "no display: run under xvfb-run (ctest runs these as webview_linux_tests)";
        }
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref_sink(window); // ours: the object outlives a destroy in the test
        gtk_widget_realize(window);
        platform::gtkwin::track(GTK_WINDOW(window));
    }
    void TearDown() override {
        platform::nativeWindowSystem().setKeyCommands({});
        if (window) {
            gtk_widget_destroy(window);
            g_object_unref(window);
        }
    }
    uintptr_t handle() const { return reinterpret_cast<uintptr_t>(window); }

    platform::WindowEvents recording() {
        platform::WindowEvents events;
        events.closeRequested = [this] {
            seen.push_back("close");
            return closeTaken;
        };
        events.command = [this](uint32_t id) {
            seen.push_back("command " + std::to_string(id));
            return id == 2041;
        };
        events.activated = [this] { seen.push_back("activated"); };
        return events;
    }

    // The signal's answer: TRUE when a handler took the event.
    gboolean emit(const char* signal, GdkEvent* event) {
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        gboolean taken = FALSE;
        g_signal_emit_by_name(window, signal, event, &taken);
        gdk_event_free(event);
        return taken;
    }
    gboolean deleteEvent() { return emit("delete-event", gdk_event_new(GDK_DELETE)); }
    gboolean key(guint keyval, GdkModifierType state) {
        GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
        e->key.keyval = keyval;
        e->key.state = state;
        return emit("key-press-event", e);
    }
    void focus(bool in) {
        GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
        e->focus_change.in = in ? 1 : 0;
        emit(in ? "focus-in-event" : "focus-out-event", e);
    }
};

TEST_F(GtkWindowEvents, SignalsBecomeTheWindowsEvents) {
    auto& ws = platform::nativeWindowSystem();
    ws.setKeyCommands({{"<Alt>2", 2041}, {"F5", 2057}});
    // Before any events are set the window is GTK's own: shortcuts go to
    // the page and a close request is left to GTK (which destroys the
    // window; an emitted signal alone does not).
    EXPECT_FALSE(key(GDK_KEY_F5, GdkModifierType(0)));
    EXPECT_FALSE(deleteEvent());

    ASSERT_TRUE(ws.setWindowEvents(handle(), recording()));
    // Shortcuts are taken whether the client knows the command or not;
    // other keys go on to the page.
    EXPECT_TRUE(key(GDK_KEY_2, GDK_MOD1_MASK));
    EXPECT_TRUE(key(GDK_KEY_F5, GdkModifierType(0)));
    EXPECT_FALSE(key(GDK_KEY_2, GdkModifierType(0)));
    EXPECT_EQ(seen, (std::vector<std::string>{"command 2041", "command 2057"}));
    // Getting the keyboard focus is the activation; losing it is no event.
    seen.clear();
    focus(false);
    EXPECT_TRUE(seen.empty());
    focus(true);
    EXPECT_EQ(seen, std::vector<std::string>{"activated"});
    // A taken close request leaves the window as it is.
    seen.clear();
    EXPECT_TRUE(deleteEvent());
    EXPECT_EQ(seen, std::vector<std::string>{"close"});
    EXPECT_TRUE(gtk_widget_get_realized(window)) << "not destroyed";

    // A close not taken destroys the window; the window system then knows
    // it no more.
    closeTaken = false;
    seen.clear();
    EXPECT_TRUE(deleteEvent());
    EXPECT_EQ(seen, std::vector<std::string>{"close"});
    EXPECT_FALSE(ws.setWindowEvents(handle(), recording())) << "destroyed";
}

TEST_F(GtkWindowEvents, OnlyTrackedWindowsTakeEvents) {
    auto refused = platform::nativeWindowSystem().setWindowEvents(0x1234, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid window handle");
    // Empty events: the window behaves as GTK's own for what they leave out.
    ASSERT_TRUE(platform::nativeWindowSystem().setWindowEvents(handle(), {}));
    platform::nativeWindowSystem().setKeyCommands({{"F5", 2057}});
    EXPECT_TRUE(key(GDK_KEY_F5, GdkModifierType(0))) << "a shortcut is still the window's";
    focus(true);
    EXPECT_TRUE(deleteEvent());
    EXPECT_FALSE(platform::nativeWindowSystem().setWindowEvents(handle(), {})) << "destroyed";
}

} // namespace
} // namespace morvia
