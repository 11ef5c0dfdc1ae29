#include "state/controller.h"
#include "platform/tray.h"
#include "platform/webview.h"

namespace morvia {

void appController::quit() {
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
