// File facilities with the exact failure information callers need (Error::Kind
// notFound for a missing file) and the permission bits the client promises.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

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

// Opens (creating with mode 0644 when missing) `path` in append mode.
Result<std::shared_ptr<OutputFile>> openAppendFile(const std::filesystem::path& path);

// Creates `dir` and any missing parents (mode 0755 where the file system keeps it).
Status createDirectories(const std::filesystem::path& dir);

// The whole file. A missing file fails with Error::Kind::notFound.
Result<std::string> readFile(const std::filesystem::path& path);

// Replaces `path` atomically: the bytes go to a temporary file in the same
// directory, are flushed to disk, and the temporary file is renamed over
// `path`. A crash at any moment leaves either the old or the new content,
// never a truncated file, and a reader never sees half of it. The file ends
// with `mode` (permission bits; ignored on Windows).
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Deletes a file. A missing file fails with Error::Kind::notFound.
Status removeFile(const std::filesystem::path& path);

} // namespace morvia::platform
