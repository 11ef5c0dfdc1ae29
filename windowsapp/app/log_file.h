// The client's log file, <root>/windowsapp/morvia-windowsapp.log (or, where
// the root cannot be written, the same name in the per-user state folder),
// and the sink that writes the log's lines into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "core/log.h"
#include "platform/files/files.h"

namespace morvia {

inline constexpr std::string_view kLogDirName = "windowsapp";
inline constexpr std::string_view kLogFileName = "morvia-windowsapp.log";
// Past this many bytes the log starts a fresh file (LogFile below).
inline constexpr std::uint64_t kLogFileLimit = 1024 * 1024;

// The log file, kept near `limit` bytes: when a write would take it past
// the limit, the file is renamed to "<name>.1" (replacing the one before)
// and a fresh private file takes its place, so the log never holds more
// than about twice the limit on disk. A line is never split between the
// two files, and a line longer than the limit goes whole into a fresh file.
//
// The size counted is the file's own, so output that a child process
// appends through nativeHandle() counts too. That child keeps the file it
// was given: after a rotation its output goes on into "<name>.1". (Only the
// local development server is given the log, and on Windows a ".1" it holds
// open cannot be replaced: the log then grows until it ends.)
//
// When a rotation fails (the rename is refused, the fresh file cannot be
// opened), the line goes to the file in use, a note saying why is written
// there once, and the rotation is tried again before each later write until
// it succeeds. Nothing is lost and nothing is thrown.
//
// Thread-safe: every write, rotation and close happens under one lock, so a
// write after close() (or during it) is dropped, never sent to a file that
// reused the closed one's descriptor.
class LogFile {
public:
    // Opens `path` for appending as platform::openAppendFile does; its
    // errors are that function's.
    static Result<std::shared_ptr<LogFile>> open(const std::filesystem::path& path,
                                                 std::uint64_t limit = kLogFileLimit);

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends `data` (whole lines) in one write, rotating first when due.
    // Write failures are ignored, as the log must never stop its caller.
    void write(std::string_view data);
    // Closes the file; later writes are dropped.
    void close();

    // The file in use now, for a child process's output (see above); null
    // once closed. A rotation only drops this object's reference, so the
    // handle stays valid for as long as the caller holds the file.
    std::shared_ptr<platform::OutputFile> currentFile() const;

    const std::filesystem::path& path() const { return path_; }
    // "<name>.1" next to path().
    std::filesystem::path previousPath() const;

private:
    LogFile(std::filesystem::path path, std::shared_ptr<platform::OutputFile> file, std::uint64_t limit);
    void rotate(); // mu_ held

    const std::filesystem::path path_;
    const std::uint64_t limit_;
    mutable std::mutex mu_;
    std::shared_ptr<platform::OutputFile> file_; // null once closed
    // The file in use was renamed to "<name>.1", but no fresh one could be
    // opened yet: the next attempt only opens one.
    bool movedAside_ = false;
    // A failed rotation has been noted in the file; cleared by a rotation
    // that succeeds, so each run of failures is noted once.
    bool failureNoted_ = false;
};

// Creates <root>/windowsapp (0755) and opens the log file there for appending
// (created 0600, never through a link, refused when another user owns it:
// platform/files/files.h). A root the user cannot write (a system-wide install) logs
// to <local state>/morvia/morvia-windowsapp.log instead. When neither opens,
// the root's error: "could not prepare log directory: %w" or
// "could not open %s: %w". `limit`: see LogFile.
Result<std::shared_ptr<LogFile>> openLogFile(const std::filesystem::path& root, std::uint64_t limit = kLogFileLimit);

// A sink appending each line to `file` in one write; failures are ignored.
std::shared_ptr<LogSink> fileLogSink(std::shared_ptr<LogFile> file);

} // namespace morvia
