// Permissions and notifications a page asks for. Notifications are allowed
// for the client's own proxy only and shown like the client's own; camera,
// microphone, screen and location are asked of the user with the origin
// named; anything else is refused. Nothing is ever granted silently to
// another origin.
#include "shell/page_requests.h"

#include "core/log.h"
#include "platform/tray/tray.h"
#include "platform/window/message_box.h"
#include "state/controller.h"

namespace morvia {

std::optional<std::string> permissionDescription(platform::Permission permission) {
    using P = platform::Permission;
    switch (permission) {
    case P::camera: return "your camera";
    case P::microphone: return "your microphone";
    case P::cameraAndMicrophone: return "your camera and microphone";
    case P::screen: return "your screen";
    case P::location: return "your location";
    case P::notifications:
    case P::other: break;
    }
    return std::nullopt;
}

std::string permissionQuestion(std::string_view origin, std::string_view what) {
    return std::string(origin.empty() ? std::string_view("This page") : origin) + " wants to use " +
           std::string(what) + ".\n\nAllow it?";
}

void appController::decidePermission(platform::Permission permission, const std::string& origin,
                                     std::function<void(bool)> answer) {
    if (permission == platform::Permission::notifications) {
        const bool own = !origin.empty() && origin == desktopProxyURL();
        logf("notification permission {} for {}", own ? "granted" : "refused", origin);
        answer(own);
        return;
    }
    const auto what = permissionDescription(permission);
    if (!what) {
        logf("permission request refused for {}: not one the client asks about", origin);
        answer(false);
        return;
    }
    // The question waits for the user, maybe for long: on the questions'
    // own runner, so the client's background tasks go on meanwhile. It
    // holds copies only; the shutdown stops and joins the runner.
    const uintptr_t owner = hwnd.load();
    auto ask = [owner, origin, what = *what, answer] {
        const bool allowed = platform::confirmMessageBox(owner, "Permission request", permissionQuestion(origin, what));
        logf("permission to use {} {} for {}", what, allowed ? "allowed" : "denied", origin);
        answer(allowed);
    };
    if (!questions.post(std::move(ask))) answer(false); // shutting down
}

void appController::showPageNotification(const std::string& title, const std::string& body,
                                         std::function<void()> clicked) {
    std::shared_ptr<platform::Tray> t;
    {
        std::shared_lock lock(mu);
        t = tray;
    }
    if (!t) return;
    // A click brings the window up and lets the page act on it.
    auto onClick = [this, clicked = std::move(clicked)] {
        showWindow();
        if (clicked) clicked();
    };
    if (auto st = t->notify(title.empty() ? "Morvia Community" : title, body, std::move(onClick)); !st) {
        logf("page notification failed: {}", st.error());
    }
}

} // namespace morvia
