// Where the process looks for a library named without a folder.
#pragma once

#include "base/error.h"

namespace morvia::platform {

// From now on a library loaded by name (no folder) comes from the system's
// own folder only, never from the executable's folder, the working folder
// or PATH, where a planted copy would run inside the client (a per-user
// install lives in a folder the user, and anything running as the user, can
// write). Call first thing in main, before any other thread starts; what is
// loaded by a full path (the WebView2 runtime) is not affected.
//   Windows: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) for the
//   process. The client's imports of DLLs that are not KnownDLLs (version,
//   winhttp, credui, ...) are delay-loaded (see windowsapp/CMakeLists.txt),
//   and the delay-load helper takes them from System32 whether or not this
//   has run yet, so a static initializer that calls one is covered as well.
//   The other imports are KnownDLLs, which never come from anywhere else.
//   Linux: the dynamic linker never searches the executable's folder unless
//   the executable asks for it ($ORIGIN), which this build does not; there
//   is nothing to restrict and the call succeeds.
// Error: the system refused the restriction (Windows before 8 without its
// update KB2533623, which the client does not support anyway).
Status restrictLibrarySearch();

} // namespace morvia::platform
