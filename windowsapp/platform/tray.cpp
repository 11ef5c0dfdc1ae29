#include "platform/tray.h"

namespace morvia::platform {

bool TrayMenuItem::waitClick() {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    const uint64_t seen = clicks_;
    ++waiting_;
    cv_.wait(lock, [&] { return closed_ || clicks_ != seen; });
    --waiting_;
    return clicks_ != seen;
}

void TrayMenuItem::click() {
    std::lock_guard lock(mu_);
    if (closed_ || waiting_ == 0) return; // nobody listens: the click is dropped
    ++clicks_;
    cv_.notify_all();
}

void TrayMenuItem::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

} // namespace morvia::platform
