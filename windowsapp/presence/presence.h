// Presence towards the site.
#pragma once

namespace morvia {

class appController;

// Starts one presence ping in the background and returns at once. Presence
// pings are not sent by this build yet, so this does nothing.
void triggerDesktopPresencePing(appController& controller);

} // namespace morvia
