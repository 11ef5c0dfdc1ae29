// Permissions and notifications a page asks for. Notifications are allowed
// for the client's own proxy only and shown like the client's own; camera,
// microphone, screen and location are asked of the user, naming the
// community's real site (every community shares the proxy's origin, which
// would tell the user nothing), only for the proxy's own pages, one box at
// a time; anything else is refused. Nothing is ever granted silently to
// another origin.
#include "shell/page_requests.h"

#include "communities/tenant.h"
#include "core/log.h"
#include "platform/tray/tray.h"
#include "platform/window/message_box.h"
#include "shell/shell_window.h"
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

void ShellWindow::decidePermission(platform::Permission permission, const std::string& origin,
                                     std::function<void(bool)> answer) {
    if (permission == platform::Permission::notifications) {
        const bool own = !origin.empty() && origin == state_.desktopProxyURL();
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
    // Only the community's own pages are asked about (the engine names a
    // frame of another origin where it can tell).
    if (origin.empty() || origin != state_.desktopProxyURL()) {
        if (pageLimits.refusalLines.tryTake()) {
            logf("permission to use {} refused for {}: not the community's own page", *what, origin);
        }
        answer(false);
        return;
    }
    auto& asking = permissionAsking;
    uint64_t page = 0;
    {
        std::lock_guard lock(asking.mu);
        page = asking.page;
        // A No holds until the page is loaded again; a box already open
        // (or queued) for this kind answers this request too.
        if (auto refused = asking.refusedOnPage.find(permission);
            refused != asking.refusedOnPage.end() && refused->second == page) {
            answer(false);
            return;
        }
        auto& waiting = asking.waiting[permission];
        waiting.push_back(std::move(answer));
        if (waiting.size() > 1) return;
    }
    // The question waits for the user, maybe for long: on the questions'
    // own runner, one box at a time, so the client's background tasks go
    // on meanwhile. It holds copies only; the shutdown stops and joins the
    // runner, and the view denies whatever was never answered.
    const uintptr_t owner = hwnd.load();
    const std::string site = communityHostLabel(state_.currentTenantSlug(), state_.site);
    auto ask = [this, owner, site, permission, page, what = *what] {
        const bool allowed = platform::confirmMessageBox(owner, "Permission request", permissionQuestion(site, what));
        logf("permission to use {} {} for {}", what, allowed ? "allowed" : "denied", site);
        std::vector<std::function<void(bool)>> answers;
        {
            std::lock_guard lock(permissionAsking.mu);
            answers.swap(permissionAsking.waiting[permission]);
            if (!allowed) permissionAsking.refusedOnPage[permission] = page;
        }
        for (auto& a : answers) a(allowed);
    };
    if (!questions_.post(std::move(ask))) {
        std::vector<std::function<void(bool)>> answers;
        {
            std::lock_guard lock(asking.mu);
            answers.swap(asking.waiting[permission]);
        }
        for (auto& a : answers) a(false); // shutting down
    }
}

void ShellWindow::pageStarted() {
    downloadsOnPage = 0;
    std::lock_guard lock(permissionAsking.mu);
    ++permissionAsking.page;
}

void ShellWindow::showPageNotification(const std::string& title, const std::string& body,
                                         std::function<void()> clicked) {
    std::shared_ptr<platform::Tray> t;
    {
        std::shared_lock lock(mu);
        t = tray;
    }
    if (!t) return;
    if (!pageLimits.notifications.tryTake()) {
        if (pageLimits.notifications.firstRefusalOfRun()) logf("page notifications arrive too fast: some are not shown");
        return;
    }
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
