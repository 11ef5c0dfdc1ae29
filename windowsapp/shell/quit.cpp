// Quitting: the tray's "Quit Morvia", the termination requests and the
// uninstall flow end the client through here, once.
#include "platform/tray/tray.h"
#include "platform/webview/webview.h"
#include "shell/shell_window.h"

namespace morvia {

void ShellWindow::quit() {
    if (allowClose.exchange(true)) return; // only the first call acts
    std::shared_ptr<platform::WebView> v;
    std::shared_ptr<platform::Tray> t;
    {
        std::shared_lock lock(mu);
        v = view;
        t = tray;
    }
    if (v) {
        v->dispatch([v] { v->terminate(); });
    } else if (t) {
        t->quit(); // before the window exists: only the tray ends
    }
}

} // namespace morvia
