// The notification-area icon with its menu. On Linux a StatusNotifier item
// (AyatanaAppIndicator), or a GtkStatusIcon where no StatusNotifier host
// runs; on Windows Shell_NotifyIconW, from a thread and hidden window of the
// tray's own.
//
// Threading: every call is allowed from any thread (the work is carried to
// the tray's thread, the UI thread on Linux, and waited for). The ready
// handler runs once, on a short-lived thread of the tray's own, when the
// tray exists; the left-click handler and the items' click handlers run on
// the tray's thread. All of them must only queue work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform {

// One menu item's clicks, delivered to the handler set with onClick(); with
// no handler (or once closed) a click is dropped.
class TrayMenuItem {
public:
    // `handler` receives each later click on the thread that delivers it
    // (the UI thread), so it must only queue work. Replaces an earlier one.
    void onClick(std::function<void()> handler);
    // Delivers a click to the handler; dropped when there is none.
    void click();
    // Drops the handler; later clicks are dropped. Waits for a handler call
    // in progress, so nothing the handler reaches is used after it returns.
    void close();

private:
    std::mutex mu_;
    std::function<void()> handler_;
    bool closed_ = false;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Error when the icon file cannot be loaded.
    virtual Status setIcon(const std::string& icoPath) = 0;
    virtual void setTooltip(std::string_view text) = 0;
    // Shows the icon with the attention badge (a dot painted at run time
    // over the icon set last) or, with false, plain again. Where no badged
    // picture can be made the icon stays plain.
    virtual void setAttention(bool on) = 0;
    // Replaces the default left-click action (opening the menu).
    virtual void setLeftClickHandler(std::function<void()> handler) = 0;
    virtual std::shared_ptr<TrayMenuItem> addMenuItem(std::string_view title, std::string_view tooltip) = 0;
    // An item with a check mark, shown as `checked`. A click reaches the
    // item's handler and leaves the mark to setChecked(), so the mark always
    // shows what the client did, not just what was clicked.
    virtual std::shared_ptr<TrayMenuItem> addCheckItem(std::string_view title, std::string_view tooltip,
                                                       bool checked) = 0;
    virtual void setChecked(const std::shared_ptr<TrayMenuItem>& item, bool checked) = 0;
    // Greys the item out (it can be seen, not clicked) or makes it usable.
    virtual void setEnabled(const std::shared_ptr<TrayMenuItem>& item, bool enabled) = 0;
    // Takes the item out of the menu, or puts it back in its place.
    virtual void setVisible(const std::shared_ptr<TrayMenuItem>& item, bool visible) = 0;
    virtual void addSeparator() = 0;
    // A notification from the client with its icon: the desktop's
    // notification service on Linux, the icon's balloon on Windows.
    // `onClick` runs on the tray's thread when the user clicks it and must
    // only queue work. Error: nothing could be shown.
    virtual Status notify(std::string_view title, std::string_view body, std::function<void()> onClick) = 0;
    // Removes the icon, ends the tray and closes every item; the exit
    // handler runs. Later calls do nothing.
    virtual void quit() = 0;
};

struct TrayHandlers {
    std::function<void()> onReady;
    std::function<void()> onExit;
};

Result<std::shared_ptr<Tray>> startTray(TrayHandlers handlers);

} // namespace morvia::platform
