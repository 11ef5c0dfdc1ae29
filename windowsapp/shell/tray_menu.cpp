// The tray's ready and exit handlers: icon, tooltip, left click, the four
// menu items and one listener task per item.
#include <thread>

#include "core/controller.h"
#include "core/log.h"
#include "platform/paths.h"
#include "platform/tray.h"
#include "shell/icons.h"

namespace morvia {

void appController::onTrayReady() {
    std::shared_ptr<platform::Tray> t;
    {
        std::shared_lock lock(mu);
        t = tray;
    }
    if (!t) return;
    if (auto icon = ensureStyle2IconFile(repoRoot); !icon) {
        logf("tray icon preparation failed: {}", icon.error());
    } else if (auto st = t->setIcon(platform::pathToUtf8(*icon)); !st) {
        logf("tray icon update failed: {}", st.error());
    }
    t->setTooltip("Morvia Community");
    t->setLeftClickHandler([this] { toggleWindow(); });
    menuShow = t->addMenuItem("Show Morvia", "Show the Morvia window");
    menuHide = t->addMenuItem("Hide Morvia", "Hide the Morvia window");
    menuUninstall = t->addMenuItem("Uninstall Morvia", "Remove Morvia from this Windows account");
    t->addSeparator();
    menuQuit = t->addMenuItem("Quit Morvia", "Close Morvia completely");

    // One click at a time per item; a click that comes while its listener
    // is busy (say, with the uninstall question open) is dropped. Each ends
    // when the tray ends; the controller outlives them.
    std::thread([this, item = menuShow] {
        while (item->waitClick()) showWindow();
    }).detach();
    std::thread([this, item = menuHide] {
        while (item->waitClick()) hideWindow();
    }).detach();
    std::thread([this, item = menuUninstall] {
        while (item->waitClick()) requestUninstall();
    }).detach();
    std::thread([this, item = menuQuit] {
        if (item->waitClick()) quit();
    }).detach();
}

void appController::onTrayExit() {}

} // namespace morvia
