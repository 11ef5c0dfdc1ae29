// The client's log file, <root>/windowsapp/morvia-windowsapp.log (or, where
// the root cannot be written, the same name in the per-user state folder),
// and the sink that writes the log's lines into it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "core/log.h"
#include "platform/files/files.h"

namespace morvia {

inline constexpr std::string_view kLogDirName = "windowsapp";
inline constexpr std::string_view kLogFileName = "morvia-windowsapp.log";

// Creates <root>/windowsapp (0755) and opens the log file there for appending
// (created 0600, never through a link, refused when another user owns it:
// platform/files/files.h). A root the user cannot write (a system-wide install) logs
// to <local state>/morvia/morvia-windowsapp.log instead. When neither opens,
// the root's error: "could not prepare log directory: %w" or
// "could not open %s: %w".
Result<std::shared_ptr<platform::OutputFile>> openLogFile(const std::filesystem::path& root);

// A sink appending each line to `file` in one write; failures are ignored.
std::shared_ptr<LogSink> fileLogSink(std::shared_ptr<platform::OutputFile> file);

} // namespace morvia
