// Applying a downloaded, verified update: the client ends, the setup runs
// silently into the same folder in the same mode, and the new version
// starts with the arguments the client had. Nothing here restarts the
// client while it is in use: the hand-over happens only when the user
// chose "Restart to update" or quit (then without starting it again).
//
// The work is done by the update helper, a copy of the client's own
// executable in the per-user updates folder (so nothing in the install
// folder is in use while the setup replaces it; its file name is the OS's,
// platform/system/install_place.h), started with
// "--apply-update <hand-over file>". It waits for the client to end, runs
// the setup with /S /WAITFORCLIENT=60 /D=<folder> (the folder last and
// unquoted, as NSIS reads it), and then starts the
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
#include <string_view>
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

// The hand-over file as the helper reads it: what handOverUpdate wrote,
// and the client's executable name in the install folder.
struct UpdateHandOverFile {
    UpdateHandOver handOver;
    std::string executable; // a file name, no folder
};
// The hand-over file's JSON, checked member by member: it is read as
// untrusted input (whatever can write the updates folder can write it), so
// every member must be there with its type ("arguments" an array of text,
// "restart" true or false, "clientPid" a whole number, the rest text) and
// nothing is run otherwise. Errors name the member.
Result<UpdateHandOverFile> parseUpdateHandOver(std::string_view json);

// Writes the hand-over file, copies the client to the helper and starts it
// (not tied to the client: it must outlive it). Errors: the copy or the
// start failed (nothing was changed).
Status handOverUpdate(const UpdateHandOver& handOver, const std::filesystem::path& updatesFolder);

// When `arguments` ask for the helper ("--apply-update FILE"), does its
// work and returns its exit code; otherwise nothing. A hand-over file that
// parseUpdateHandOver refuses runs nothing: the helper removes it, leaves
// the reason for the next start (takeUpdateFailure) and exits with 2.
std::optional<int> runUpdateHelperIfAsked(const std::vector<std::string>& arguments);

// What a helper left to say about an update that failed, once: the line
// for the log and the user ("The update to 1.0.1 could not be installed
// (...). Morvia Community goes on with this version."), and its version,
// which is not applied again by itself.
struct UpdateFailure {
    std::string version; // empty when the helper could not tell which
    std::string message;
};
// An account whose members are not text is itself said ("An update could
// not be installed (its account ... could not be read: ...)"), with no
// version.
std::optional<UpdateFailure> takeUpdateFailure(const std::filesystem::path& updatesFolder);
// The account's JSON ({"version": "1.0.1", "why": "..."}), as
// takeUpdateFailure reads it. Errors name the member.
Result<UpdateFailure> parseUpdateFailure(std::string_view json);
// The versions that failed before (kept until a newer one is offered).
bool updateFailedBefore(const std::filesystem::path& updatesFolder, const std::string& version);

} // namespace morvia
