#include "platform/tray/tray.h"

namespace morvia::platform {

void TrayMenuItem::onClick(std::function<void()> handler) {
    std::lock_guard lock(mu_);
    if (!closed_) handler_ = std::move(handler);
}

void TrayMenuItem::click() {
    // Held through the call: close() must not return while a handler runs.
    std::lock_guard lock(mu_);
    if (handler_) handler_();
}

void TrayMenuItem::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    handler_ = nullptr;
}

} // namespace morvia::platform
