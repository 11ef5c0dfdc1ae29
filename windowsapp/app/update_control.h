// The wiring of updates (updates/self_update.h) into the running client:
// the tray's "Restart to update" once an update is ready, what an earlier
// update left to say, the built-in version and key, and the hand-over when
// the client ends with one waiting (not after an uninstall).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morvia {

class appController;

// Before the tray starts: says what an earlier update left to say (once)
// and marks the tray's item as offered. Returns the function that starts
// the updater once the client is up, and the cleanup that stops it and
// hands a waiting update over at the end. Empty functions when this copy
// does not update itself.
struct UpdateControl {
    std::function<void()> start;
    std::function<void()> stop;
};
UpdateControl prepareUpdates(appController& c, std::vector<std::string> arguments);

} // namespace morvia
