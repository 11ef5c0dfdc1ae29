// What kind of install the running client is, for whether it may update
// itself: only a copy installed for one user does (the Windows setup's
// default mode, a Linux `make install`); a copy installed for the whole
// machine (the MSI, the setup with /ALLUSERS) or by the system's package
// manager is kept current by those.
//
// Windows: the folder of the executable against the InstallLocation of the
// setup's list entry, per user (HKCU) and per machine (HKLM), and the
// machine key HKLM\SOFTWARE\Morvia\Community both per-machine installers write.
// Linux: an executable under /usr is the package's; a folder holding
// install-manifest.txt (make install) is the user's.
//
// Threading: any thread.
#pragma once

#include <filesystem>

namespace morvia::platform {

enum class InstallKind { forThisUser, forTheMachine, systemPackage, other };

InstallKind installKindOf(const std::filesystem::path& executable);

// The per-user folder downloaded updates are kept in:
// %LOCALAPPDATA%\morvia\updates, $XDG_STATE_HOME/morvia/updates.
std::filesystem::path updatesFolder();

} // namespace morvia::platform
