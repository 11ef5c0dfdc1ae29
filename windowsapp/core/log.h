// The client's log: one time-stamped line per call, appended to
// <root>/windowsapp/morvia-windowsapp.log. Never logs identifiers,
// passwords or session values: callers pass only what may be read by anyone.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/files.h"

namespace morvia {

inline constexpr std::string_view kLogDirName = "windowsapp";
inline constexpr std::string_view kLogFileName = "morvia-windowsapp.log";

// Creates <root>/windowsapp (0755) and opens the log file there for appending
// (created 0644). Errors: "could not prepare log directory: %w",
// "could not open %s: %w".
Result<std::shared_ptr<platform::OutputFile>> openLogFile(const std::filesystem::path& root);

// RFC 3339 at whole seconds: "2025-01-31T14:05:09+01:00", or "...Z" when
// `offsetSeconds` is zero. `local` holds the broken-down local time.
std::string formatRfc3339(const std::tm& local, long offsetSeconds);

// The current local time in that form.
std::string localTimestamp();

// "[time] message\n" as one write to the active controller's log; nothing
// when there is no controller or no log. Callable from any thread, takes no
// lock; a failed write is ignored.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace morvia
