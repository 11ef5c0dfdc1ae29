// The tray's ready and exit handlers: icon, tooltip, left click and the
// menu items (Show, Hide, the "Start at sign-in" check item, Uninstall,
// "Restart to update" when offered, Quit) with their click handlers.
// Showing the window from the tray is the user's act that lets a declined
// proxy sign-in be asked again.
#include <atomic>
#include <memory>

#include "core/log.h"
#include "platform/files/paths.h"
#include "platform/net/network_proxy.h"
#include "platform/tray/tray.h"
#include "shell/icons.h"
#include "shell/shell_window.h"
#include "state/controller.h"

namespace morvia {

namespace {

// The user came back to the client through the tray: a proxy sign-in the
// user declined may be asked again at the next connection that needs it.
void allowDeclinedProxySignIn() {
    if (platform::askProxySignInAgain()) logf("proxy sign-in: asked again, the window was opened from the tray");
}

} // namespace

void ShellWindow::onTrayReady() {
    std::shared_ptr<platform::Tray> t = currentTray();
    if (!t) return;
    if (auto icon = ensureStyle2IconFile(state_.repoRoot); !icon) {
        logf("tray icon preparation failed: {}", icon.error());
    } else if (auto st = t->setIcon(platform::pathToUtf8(*icon)); !st) {
        logf("tray icon update failed: {}", st.error());
    }
    t->setTooltip("Morvia Community");
    t->setLeftClickHandler([this] {
        allowDeclinedProxySignIn();
        toggleWindow();
    });
    menuShow = t->addMenuItem("Show Morvia", "Show the Morvia window");
    menuHide = t->addMenuItem("Hide Morvia", "Hide the Morvia window");
    menuStartAtSignIn = t->addCheckItem("Start at sign-in", "Start Morvia hidden in the tray when you sign in",
                                        state_.startAtSignIn());
    // An administrator decided: the item shows the choice and takes no click.
    if (state_.policies.startAtSignIn) t->setEnabled(menuStartAtSignIn, false);
    menuUninstall = t->addMenuItem("Uninstall Morvia", "Remove Morvia from this Windows account");
    if (updatesOffered) {
        menuRestartToUpdate = t->addMenuItem("Restart to update", "Install the downloaded update and start again");
        t->setVisible(menuRestartToUpdate, false);
        menuRestartToUpdate->onClick([this] {
            if (restartToUpdate) (void)tasks_.post([this] { restartToUpdate(); });
        });
    }
    t->addSeparator();
    menuQuit = t->addMenuItem("Quit Morvia", "Close Morvia completely");

    // Clicks arrive on the UI thread. Showing, hiding and quitting only
    // queue work, so they act at once; the uninstall flow asks a question
    // and runs on the background tasks, one at a time: a click that comes
    // while it is queued or running (say, with the question open) is dropped.
    menuShow->onClick([this] {
        allowDeclinedProxySignIn();
        showWindow();
    });
    menuHide->onClick([this] { hideWindow(); });
    menuUninstall->onClick([this, busy = std::make_shared<std::atomic<bool>>(false)] {
        if (!uninstall || busy->exchange(true)) return;
        const bool posted = tasks_.post([this, busy] {
            struct Done {
                std::atomic<bool>& flag;
                ~Done() { flag.store(false); }
            } done{*busy}; // also when the flow throws
            uninstall();
        });
        if (!posted) busy->store(false);
    });
    menuQuit->onClick([this] { quit(); });
    // Writes a file and the sign-in entry: on the background tasks, one
    // click after another, each flipping what the last one left.
    menuStartAtSignIn->onClick([this, t] {
        if (state_.policies.startAtSignIn) return;
        tasks_.post([this, t] {
            const bool on = !state_.startAtSignIn();
            if (auto st = state_.setStartAtSignIn(on); !st) logf("start at sign-in choice not saved: {}", st.error());
            if (applyStartAtSignIn) applyStartAtSignIn(on);
            t->setChecked(menuStartAtSignIn, on);
            logf("start at sign-in turned {}", on ? "on" : "off");
        });
    });
}

void ShellWindow::onTrayExit() {}

void ShellWindow::offerRestartToUpdate(std::function<void()> restart) {
    updatesOffered = true;
    restartToUpdate = std::move(restart);
}

bool ShellWindow::showRestartToUpdate() {
    auto t = currentTray();
    if (!t || !menuRestartToUpdate) return false;
    t->setVisible(menuRestartToUpdate, true);
    return true;
}

} // namespace morvia
