// What kind of install the running client is, for whether it may update
// itself: only a copy installed for one user does (the Windows setup's
// default mode, a Linux `make install`); a copy installed for the whole
// machine (the MSI, the setup with /ALLUSERS) or by the system's package
// manager is kept current by those, and a development build by its
// developer. And what updating differs in by OS: the feed's name, whether
// a copy installed for one user has a setup to update it with, the update
// helper's file name.
//
// Windows: the folder of the executable against the InstallLocation of the
// setup's list entry, per user (HKCU) and per machine (HKLM), and the
// machine key HKLM\SOFTWARE\Morvia\Community both per-machine installers write.
// Linux: an executable under /usr is the package's; a folder holding
// install-manifest.txt (make install) is the user's.
//
// isDevelopmentBuild is the same on every OS (install_place.cpp).
//
// Threading: any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvia::platform {

enum class InstallKind { forThisUser, forTheMachine, systemPackage, other };

InstallKind installKindOf(const std::filesystem::path& executable);

// True when `executable` lies inside a CMake build tree (a folder above it
// holds CMakeCache.txt): a development run, which neither registers itself
// to start at sign-in nor updates itself.
bool isDevelopmentBuild(const std::filesystem::path& executable);

// Why a copy installed for this user does not update itself on this OS
// (for the log); nothing when it does. Windows: nothing (the setup updates
// it). Linux: a `make install` copy has no published setup to update it.
std::optional<std::string_view> whyUserCopyKeepsItsVersion();

// This OS's name in the update feed's address
// (<site>/desktop/updates/<name>.json): "windows-x64", "linux-x64".
std::string_view updateFeedPlatform();

// The file name of the update helper, the client's copy that runs the
// setup once the client ended: "morvia-update.exe", "morvia-update".
std::string_view updateHelperName();

// The per-user folder downloaded updates are kept in:
// %LOCALAPPDATA%\morvia\updates, $XDG_STATE_HOME/morvia/updates.
std::filesystem::path updatesFolder();

} // namespace morvia::platform
