// The application icon: the shipped PNG (media/style2.png under the
// application root) wrapped unchanged in a one-image ICO file
// (windowsapp/style2.ico) for the window and the tray.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia {

struct PngSize {
    int width = 0;
    int height = 0;
};

// Width and height from the PNG signature and IHDR chunk (nothing decoded).
Result<PngSize> readPngSize(std::string_view png);

// 22 header bytes (directory and one entry, little-endian) and the PNG.
// Errors: "style2.png was empty", "style2.png has invalid dimensions".
Result<std::string> buildICOFromPNG(std::string_view png, int width, int height);

// (Re)writes <root>/windowsapp/style2.ico from <root>/media/style2.png and
// returns its path. Callers on several threads are serialised, and the file
// is replaced atomically (mode 0600: the client's own file), so a reader never sees half of it.
// A file that already holds the right bytes is left alone: so only the
// first caller in a process writes, before any caller has loaded it (on
// Windows a file another thread is reading cannot be replaced: MoveFileExW
// fails with a sharing violation while LoadImageW has it open).
// Errors: "could not read %s: %w", "could not decode %s: %w",
// "could not write %s: %w".
Result<std::filesystem::path> ensureStyle2IconFile(const std::filesystem::path& root);

} // namespace morvia
