// The WebKitGTK view's find-in-page bar (Linux sources only): a search bar
// with an entry, previous and next buttons and a count, above the page.
// Typing searches as it goes (case-insensitive, wrapping); Enter and the
// down arrow find the next match, Shift+Enter and the up arrow the one
// before; Escape (or Ctrl+F's bar closing) ends the search and gives the
// page the focus back.
//
// Threading and ownership: UI thread only. The bar's widgets belong to the
// window they are packed into and go with it; the FindBar object must
// outlive them (its owner, the view, destroys the window first).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace morvia::platform {

class FindBar {
public:
    // Builds the bar, hidden until show(), for `view`'s page.
    explicit FindBar(WebKitWebView* view);
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    // The bar, for packing above the page.
    GtkWidget* widget() const { return GTK_WIDGET(bar_); }

    // Opens the bar with the focus in its entry. Asked again with text in
    // the entry, it selects the text and finds it again, from the top.
    void show();

private:
    enum class Direction { next, previous };

    void connectSignals(GtkWidget* previous, GtkWidget* next);
    void search();
    void step(Direction direction);
    // For signals whose handler takes (emitting object, user data).
    static void onNext(gpointer, gpointer data) { static_cast<FindBar*>(data)->step(Direction::next); }
    static void onPrevious(gpointer, gpointer data) { static_cast<FindBar*>(data)->step(Direction::previous); }

    WebKitWebView* view_;
    GtkSearchBar* bar_ = nullptr;
    GtkSearchEntry* entry_ = nullptr;
    GtkLabel* count_ = nullptr;
};

} // namespace morvia::platform
