// What the running client does about updates (app/updater.h,
// app/update_apply.h): whether this copy keeps itself current, the updater
// that looks for and fetches a new version, the tray's "Restart to update"
// once one is ready, and the hand-over when the client ends with one
// waiting (after "Restart to update": installed and started again; at a
// quit or a sign-out: installed for the next start).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvia {

class appController;
class ShellWindow;

// Whether this copy updates itself, and why not when it does not (for the
// log): a policy turned updates off, a copy installed for the machine or
// by a package manager, a development build.
struct UpdateDecision {
    bool updates = false;
    std::string why;
};
UpdateDecision decideUpdates(const appController& c, const std::filesystem::path& executable);

// The feed address: the policy's, else the public site's own.
std::string updateFeedAddress(const appController& c);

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
UpdateControl prepareUpdates(appController& c, ShellWindow& shell, std::vector<std::string> arguments);

} // namespace morvia
