// File facilities with the exact failure information callers need (Error::Kind
// notFound for a missing file) and the permission bits the client promises.
//
// The client's own files (settings, credentials, log, icon copies) are
// private: created 0600 on Linux, never opened through a symbolic link, and
// refused, with nothing read or written, when they belong to another user.
// On Windows a reparse point (symbolic link, junction) in their place is
// refused the same way; ownership is not checked there, because these files
// live in the user's profile, whose ACL already keeps other users out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform {

// A file opened for appending. Every write() is one system call that goes to
// the current end of the file, so whole lines from several threads and from a
// child process sharing the file never interleave mid-line. Thread-safe;
// close() may race with write(): a write after close is dropped silently.
class OutputFile {
public:
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all of `data` in one call; failures are ignored by design (the
    // log must never stop the caller).
    void write(std::string_view data);
    void close();
    // The file's length now, counting what other writers appended. Fails
    // once closed.
    Result<std::uint64_t> size() const;

    // The OS handle (fd on Linux, HANDLE on Windows) for handing to a child
    // process as its standard output; -1 / 0 once closed.
    intptr_t nativeHandle() const { return handle_.load(); }

private:
    friend Result<std::shared_ptr<OutputFile>> openAppendFile(const std::filesystem::path&);
    explicit OutputFile(intptr_t handle) : handle_(handle) {}
    std::atomic<intptr_t> handle_;
    // Windows only: orders this process's writes. Real Windows appends
    // atomically on a FILE_APPEND_DATA handle, but Wine seeks and writes, and
    // two threads can then overwrite each other's line.
    std::mutex writeMu_;
};

// Opens (creating with mode 0600 when missing) the private file `path` in
// append mode. Refused: a symbolic link (Windows: a reparse point) as the
// last path element, anything but a regular file, a file of another user.
// A file of the user's own with wider permissions is narrowed to 0600.
// Errors: "refusing <path>: it is a symbolic link", "...: it is not a
// regular file", "...: it belongs to another user", or the OS error.
Result<std::shared_ptr<OutputFile>> openAppendFile(const std::filesystem::path& path);

// Creates `dir` and any missing parents (mode 0755 where the file system keeps it).
Status createDirectories(const std::filesystem::path& dir);

// The whole file. A missing file fails with Error::Kind::notFound. Follows
// links and reads anyone's file: for what the installation ships.
Result<std::string> readFile(const std::filesystem::path& path);
// The whole of a private file, refused as openAppendFile refuses (with
// nothing read). A missing file fails with Error::Kind::notFound.
Result<std::string> readPrivateFile(const std::filesystem::path& path);

// Replaces `path` atomically: the bytes go to a temporary file in the same
// directory, are flushed to disk, and the temporary file is renamed over
// `path`. A crash at any moment leaves either the old or the new content,
// never a truncated file, and a reader never sees half of it. The file ends
// with `mode` (permission bits; ignored on Windows).
//
// The rename replaces a symbolic link at `path` rather than writing through
// it. On Linux an existing `path` that belongs to another user is refused
// ("refusing to replace <path>: it belongs to another user") and nothing
// is written.
//
// Temporary names: "<name>.tmp-<pid>-<n>" on Windows, ".<name>.tmp-XXXXXX"
// (mkstemp) on Linux. On Windows a replace refused because another process
// holds `path` (or the fresh temporary) open without FILE_SHARE_DELETE, or
// locked, is retried for about a second with growing sleeps (a virus scanner
// or indexer lets go quickly); after that the call fails naming `path` and
// the OS error, with the old file intact and the temporary removed. The
// calling thread blocks for the retries.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// A temporary file younger than this is taken to belong to a writer still at
// work (writing, flushing or waiting out a held target) and is left alone by
// removeStaleTemporaryFiles. It is far longer than any write plus the retries
// above, and age is the only sign that works across threads and processes.
inline constexpr std::chrono::seconds kTemporaryFileGracePeriod{30};

// Deletes what writeFileAtomic(target) left behind when a process died before
// its rename: files in target's folder whose names have exactly the temporary
// pattern of `target` above and that were last written more than
// kTemporaryFileGracePeriod ago. Nothing else is touched: other names,
// folders, links and younger temporaries stay. A missing folder is no error.
// Safe from any thread at any time, also while writers run. Fails with the
// first file that could not be deleted (the rest are still tried), e.g. one a
// scanner holds; the next call tries it again.
Status removeStaleTemporaryFiles(const std::filesystem::path& target);

// Creates `path` as a new empty file (mode 0644 on Linux: never
// executable); false, with nothing changed, when anything of that name is
// already there. Never replaces or follows an existing entry.
Result<bool> createNewFile(const std::filesystem::path& path);

// Deletes a file. A missing file fails with Error::Kind::notFound.
Status removeFile(const std::filesystem::path& path);

// Gives the file `from` the name `to`, replacing whatever file is there;
// a link at `to` is replaced, never followed. Works while `from` is open
// through openAppendFile (on Windows its handles share deletion). Fails,
// with both names as they were, e.g. on Windows while another process holds
// `to` open. Error: "rename <from>: <reason>".
Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace morvia::platform
