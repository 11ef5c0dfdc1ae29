// Files a page downloads: the name they are saved under and the file
// reserved for them in the user's Downloads folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia {

// The name a download is saved under, made from what the site suggests:
// only its last path element (after any "/" or "\"); control characters,
// invalid UTF-8 and the characters Windows forbids in names (<>:"|?*)
// become "_"; invisible format characters (bidirectional overrides and
// isolates, zero-width characters, the byte order mark) are dropped;
// leading dots and spaces (hidden files, "..") and trailing dots and spaces
// go; a name Windows takes for a device (CON, NUL, CONIN$, COM1, LPT9, in
// any case and with any extension: "con.tar.gz") gets a "_" in front, on
// every platform, since files travel; longer than 200 bytes is cut at a
// character boundary, keeping a short extension. Nothing left: "download".
std::string safeDownloadName(std::string_view suggested);

// Creates a new empty file named `name` in `folder` (created when missing),
// or, when that name is taken, "stem (1).ext", "stem (2).ext" and so on:
// never an existing file. Its path. Errors: the folder cannot be made or
// written, or 9999 names are taken.
Result<std::filesystem::path> reserveDownloadFile(const std::filesystem::path& folder, std::string_view name);

} // namespace morvia
