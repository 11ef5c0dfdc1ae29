// Applying a downloaded, verified update: the client ends, the setup runs
// silently into the same folder in the same mode, and the new version
// starts with the arguments the client had. Nothing here restarts the
// client while it is in use: the hand-over happens only when the user
// chose "Restart to update" or quit (then without starting it again).
//
// The work is done by the update helper, a copy of the client's own
// executable in the per-user updates folder (so nothing in the install
// folder is in use while the setup replaces it), started with
// "--apply-update <hand-over file>". It waits for the client to end, runs
// the setup with /S /WAITFORCLIENT=60 /D=<folder>, and then starts the
// installed client. A setup that fails leaves the old copy whole (the
// setup swaps folders only when everything is in place): the helper writes
// why beside the download, starts the old copy again when it was to
// restart, and the next start says so once. The failed version is not
// applied again by itself.
//
// Threading: the hand-over is made on any thread, once; the helper is a
// process of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvia {

struct UpdateHandOver {
    std::filesystem::path setup;
    std::filesystem::path installFolder;
    std::string version;
    bool restart = false;
    std::vector<std::string> arguments; // the client's, for the restart
    int64_t clientPid = 0;
};

// Writes the hand-over file, copies the client to the helper and starts it
// (not tied to the client: it must outlive it). Errors: the copy or the
// start failed (nothing was changed).
Status handOverUpdate(const UpdateHandOver& handOver, const std::filesystem::path& updatesFolder);

// When `arguments` ask for the helper ("--apply-update FILE"), does its
// work and returns its exit code; otherwise nothing.
std::optional<int> runUpdateHelperIfAsked(const std::vector<std::string>& arguments);

// What a helper left to say about an update that failed, once: the line
// for the log and the user ("The update to 1.0.1 could not be installed
// (...). Morvia Community goes on with this version."), and its version,
// which is not applied again by itself.
struct UpdateFailure {
    std::string version;
    std::string message;
};
std::optional<UpdateFailure> takeUpdateFailure(const std::filesystem::path& updatesFolder);
// The versions that failed before (kept until a newer one is offered).
bool updateFailedBefore(const std::filesystem::path& updatesFolder, const std::string& version);

} // namespace morvia
