#include "app/client.h"

namespace morvia {

DesktopClient::~DesktopClient() { stopBackground(); }

void DesktopClient::checkNow(WakeReason reason) {
    presence.siteReach.retryNow();
    wakeEvents.notify(reason);
}

void DesktopClient::stopBackground() {
    questions.stop();
    tasks.stop();
}

} // namespace morvia
