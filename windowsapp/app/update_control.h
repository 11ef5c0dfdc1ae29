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
class ShellWindow;
class TaskRunner;

// Before the tray starts: says what an earlier update left to say (once,
// through `shell`'s tray). Returns the function that starts the updater
// once the client is up, the cleanup that stops it and hands a waiting
// update over at the end, and what the tray's "Restart to update" runs
// (the composition root offers it to the shell, which shows the item once
// an update is ready). Empty functions when this copy does not update
// itself.
struct UpdateControl {
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void()> restart;
};
// The tray's notices are queued on `tasks`.
UpdateControl prepareUpdates(appController& c, ShellWindow& shell, TaskRunner& tasks,
                             std::vector<std::string> arguments);

} // namespace morvia
