/*
 * Implements appending output, whole-file reads, atomic replacement, directory creation and
 * removal with Win32 calls. An OutputFile keeps its handle as an integer in handle_, which close()
 * swaps for kClosed so that later writes do nothing. The other functions own their handles locally
 * and release them on each return path, reading GetLastError before any cleanup call that could
 * change it.
 */
#include "platform/files.h"

#include <windows.h>

#include "platform/paths.h"

namespace morvia::platform {

namespace {
HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// Zero is free to mean closed because CreateFileW reports failure as INVALID_HANDLE_VALUE, and
// openAppendFile rejects that before building an OutputFile.
constexpr intptr_t kClosed = 0;
} // namespace

OutputFile::~OutputFile() { close(); }

void OutputFile::write(std::string_view data) {
    const intptr_t h = handle_.load();
    if (h == kClosed) return;
    DWORD written = 0;
    // The handle was opened with FILE_APPEND_DATA only, so each WriteFile
    // goes to the end of the file as one unit.
    std::lock_guard lock(writeMu_);
    WriteFile(asHandle(h), data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
}

void OutputFile::close() {
    // Only the caller that swaps out the live handle closes it, so close() may be repeated and the
    // destructor may follow it.
    const intptr_t h = handle_.exchange(kClosed);
    if (h != kClosed) CloseHandle(asHandle(h));
}

Result<std::shared_ptr<OutputFile>> openAppendFile(const std::filesystem::path& path) {
    // OPEN_ALWAYS creates a missing file and keeps the contents of an existing one. The share
    // flags let others read, write, rename or delete the file while it is open here.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(Error::fromWin32("open " + pathToUtf8(path), GetLastError()));
    return std::shared_ptr<OutputFile>(new OutputFile(reinterpret_cast<intptr_t>(h)));
}

Status createDirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A directory that already exists leaves ec clear and so counts as success.
    if (ec) return fail(Error::fromWin32("mkdir " + pathToUtf8(dir), static_cast<unsigned long>(ec.value())));
    return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(Error::fromWin32("open " + pathToUtf8(path), GetLastError()));
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            return fail(Error::fromWin32("read " + pathToUtf8(path), err));
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

// The mode is ignored: with no security attributes given, the new file takes its access rights
// from the folder.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned /*mode*/) {
    std::filesystem::path tmp = path;
    // The name extends the target's own, keeping both in one folder: app.json in process 1234 at
    // tick 5000 gives app.json.tmp-1234-5000.
    tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    // CREATE_NEW fails on an existing name instead of overwriting it, and the zero share mode
    // keeps others out until the handle is closed.
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(Error::fromWin32("create " + pathToUtf8(tmp), GetLastError()));
    DWORD written = 0;
    // The flush puts the bytes on disk before the move makes them visible under the target name.
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(h);
    const DWORD err = ok ? 0 : GetLastError();
    // This must come before both the delete and the move, which the unshared handle would
    // otherwise block.
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(tmp.c_str());
        return fail(Error::fromWin32("write " + pathToUtf8(tmp), err));
    }
    // The flags allow an existing target to be replaced and hold the return until the move is on
    // disk. On failure only the temporary is removed.
    if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD moveErr = GetLastError();
        DeleteFileW(tmp.c_str());
        return fail(Error::fromWin32("rename", moveErr));
    }
    return {};
}

Status removeFile(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return fail(Error::fromWin32("remove " + pathToUtf8(path), GetLastError()));
    return {};
}

} // namespace morvia::platform
