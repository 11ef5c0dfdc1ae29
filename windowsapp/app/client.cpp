#include "app/client.h"

#include "app/startup_registration.h"

namespace morvia {

DesktopClient::DesktopClient() {
    state.tasks = &tasks;
    state.questions = &questions;
}

DesktopClient::~DesktopClient() { stopBackground(); }

void DesktopClient::checkNow(WakeReason reason) {
    presence.siteReach.retryNow();
    wakeEvents.notify(reason);
}

void DesktopClient::connect(const UninstallFacilities& uninstall) {
    state.uninstall = [this, uninstall] { runUninstallFlow(state, uninstall); };
    state.applyStartAtSignIn = [this](bool on) {
        if (on) {
            ensureStartupRegistration(state);
        } else {
            removeStartupRegistration();
        }
    };
}

void DesktopClient::stopBackground() {
    questions.stop();
    tasks.stop();
}

} // namespace morvia
