/*
 * Builds a GTK search bar and drives the web view's WebKit find controller from it. Typing, keys
 * and buttons come in as GTK signals and end in search() or step(), which only send requests to
 * the controller. Results come back later through the controller's own signals, whose handlers
 * write the count label. The handlers receive the FindBar as a raw user-data pointer, so it must
 * stay alive while they can still fire.
 */
#include "platform/webview/find_bar_linux.h"

#include <string>

namespace morvia::platform {

namespace {
// Shared by the search and the count, so that the number shown follows the same matching rules as
// the highlights.
constexpr guint32 kFindOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
} // namespace

FindBar::FindBar(WebKitWebView* view) : view_(view) {
    bar_ = GTK_SEARCH_BAR(gtk_search_bar_new());
    entry_ = GTK_SEARCH_ENTRY(gtk_search_entry_new());
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Find in page");
    gtk_entry_set_width_chars(GTK_ENTRY(entry_), 32);
    GtkWidget* previous = gtk_button_new_from_icon_name("go-up-symbolic", GTK_ICON_SIZE_BUTTON);
    GtkWidget* next = gtk_button_new_from_icon_name("go-down-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(previous, "Previous match (Shift+Enter)");
    gtk_widget_set_tooltip_text(next, "Next match (Enter)");
    count_ = GTK_LABEL(gtk_label_new(""));
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(row), GTK_WIDGET(entry_), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), GTK_WIDGET(count_), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(bar_), row);
    // The entry sits inside a box, not directly in the bar, so the bar has to be told which entry
    // it manages.
    gtk_search_bar_connect_entry(bar_, GTK_ENTRY(entry_));
    gtk_search_bar_set_show_close_button(bar_, TRUE);
    // Comes last because the handlers are attached to the bar and entry created above.
    connectSignals(previous, next);
}

void FindBar::connectSignals(GtkWidget* previous, GtkWidget* next) {
    WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast.
    g_signal_connect(entry_, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
                         static_cast<FindBar*>(data)->search();
                     }), this);
    // Enter, the entry's own next/previous keys and the two buttons.
    g_signal_connect(entry_, "activate", G_CALLBACK(onNext), this);
    g_signal_connect(entry_, "next-match", G_CALLBACK(onNext), this);
    g_signal_connect(entry_, "previous-match", G_CALLBACK(onPrevious), this);
    g_signal_connect(entry_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) {
                         const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
                         // Plain Enter passes through and reaches "activate", which steps forward.
                         // Shift+Enter is consumed here by returning TRUE, or the entry would go
                         // on to activate and step forward as well.
                         if (!enter || !(event->state & GDK_SHIFT_MASK)) return gboolean(FALSE);
                         static_cast<FindBar*>(data)->step(Direction::previous);
                         return gboolean(TRUE);
                     }), this);
    g_signal_connect(previous, "clicked", G_CALLBACK(onPrevious), this);
    g_signal_connect(next, "clicked", G_CALLBACK(onNext), this);
    g_signal_connect(bar_, "notify::search-mode-enabled", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         auto* self = static_cast<FindBar*>(data);
                         // The property also notifies on opening; only closing runs the cleanup
                         // below.
                         if (gtk_search_bar_get_search_mode(self->bar_)) return;
                         webkit_find_controller_search_finish(webkit_web_view_get_find_controller(self->view_));
                         gtk_label_set_text(self->count_, "");
                         gtk_widget_grab_focus(GTK_WIDGET(self->view_));
                     }), this);
    g_signal_connect(finder, "counted-matches", G_CALLBACK(+[](WebKitFindController*, guint count, gpointer data) {
                         auto* self = static_cast<FindBar*>(data);
                         // A count of 1 gives "1 match", 3 gives "3 matches".
                         const std::string text = count == 1 ? "1 match" : std::to_string(count) + " matches";
                         gtk_label_set_text(self->count_, text.c_str());
                     }), this);
    g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(+[](WebKitFindController*, gpointer data) {
                         auto* self = static_cast<FindBar*>(data);
                         // With an emptied entry the label stays blank, as search() left it.
                         if (gtk_entry_get_text_length(GTK_ENTRY(self->entry_)) > 0) {
                             gtk_label_set_text(self->count_, "No matches");
                         }
                     }), this);
}

void FindBar::show() {
    gtk_search_bar_set_search_mode(bar_, TRUE);
    gtk_widget_grab_focus(GTK_WIDGET(entry_));
    if (gtk_entry_get_text_length(GTK_ENTRY(entry_)) > 0) {
        // Selects the whole text, so typing replaces the old term.
        gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
        search();
    }
}

void FindBar::search() {
    WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
    // Clearing the entry ends the search, which also removes the highlights from the page.
    if (text == nullptr || *text == '\0') {
        webkit_find_controller_search_finish(finder);
        gtk_label_set_text(count_, "");
        return;
    }
    // G_MAXUINT sets no limit on matches. Searching does not report the total through
    // "counted-matches", so the count is requested separately.
    webkit_find_controller_search(finder, text, kFindOptions, G_MAXUINT);
    webkit_find_controller_count_matches(finder, text, kFindOptions, G_MAXUINT);
}

void FindBar::step(Direction direction) {
    // Next and previous continue the controller's last search, and an empty entry has none to
    // continue.
    if (gtk_entry_get_text_length(GTK_ENTRY(entry_)) == 0) return;
    WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
    if (direction == Direction::next) {
        webkit_find_controller_search_next(finder);
    } else {
        webkit_find_controller_search_previous(finder);
    }
}

} // namespace morvia::platform
