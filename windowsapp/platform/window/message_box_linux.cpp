#include "platform/window/message_box.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/gtk/ui_thread_linux.h"
#include "platform/window/native_window.h"

namespace morvia::platform {
namespace {

// The GTK dialog for the MessageBoxW style bits the client uses: Yes/No
// with No as the default (0x4 and 0x100), else OK; the question and
// information icons; topmost (0x40000) as keep-above.
int runDialog(uintptr_t owner, const std::string& title, const std::string& message, uint32_t flags) {
    const bool yesNo = (flags & 0xF) == 0x4;
    const GtkMessageType type = (flags & 0xF0) == 0x20 ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
    GtkWindow* parent = nullptr;
    if (owner != 0) {
        auto* candidate = reinterpret_cast<GtkWindow*>(owner);
        // Only a window the window system still tracks may be a parent.
        if (nativeWindowSystem().isVisible(owner)) parent = candidate;
    }
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    if (flags & 0x40000) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (yesNo) gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    switch (response) {
    case GTK_RESPONSE_YES: return kIdYes;
    case GTK_RESPONSE_NO: return 7;  // IDNO
    case GTK_RESPONSE_OK: return 1;  // IDOK
    default: return yesNo ? 7 : 1;   // closed without a button: No / OK
    }
}

} // namespace

// A GTK dialog on the UI thread; other threads wait for it. Without a
// display (or once the UI has closed) the text goes to standard error and
// the answer is 0, never Yes.
int showNativeMessageBox(uintptr_t owner, std::string_view title, std::string_view message, uint32_t flags) {
    if (title.find('\0') != std::string_view::npos || message.find('\0') != std::string_view::npos) return 0;
    const std::string t(title), m(message);
    // True on the UI thread (the first caller's thread initialises GTK).
    if (gtkui::ensureInitialised()) return runDialog(owner, t, m, flags);
    int result = 0;
    if (gtkui::invokeAndWait([&] { result = runDialog(owner, t, m, flags); })) return result;
    std::fprintf(stderr, "%s\n\n%s\n", t.c_str(), m.c_str());
    return 0;
}

} // namespace morvia::platform
