#include "platform/files/files.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "platform/files/paths.h"
#include "platform/win/win_error.h"

namespace morvia::platform {

namespace {
HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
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
    const intptr_t h = handle_.exchange(kClosed);
    if (h != kClosed) CloseHandle(asHandle(h));
}

Result<std::uint64_t> OutputFile::size() const {
    const intptr_t h = handle_.load();
    if (h == kClosed) return fail("the file is closed");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(asHandle(h), &size)) return fail(win32Error("size", GetLastError()));
    return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

// Opens a private file. FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link
// or junction itself instead of its target, and what was opened is then
// refused unless it is a plain file. Ownership is not checked: the client's
// private files live in the user's profile, whose ACL keeps other users out.
// The caller owns the handle.
Result<HANDLE> openPrivate(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    // The name itself first: a link is refused before anything is opened
    // or created (some file systems cannot open the link itself).
    WIN32_FILE_ATTRIBUTE_DATA named{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &named) &&
        (named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return fail("refusing " + pathToUtf8(path) + ": it is a symbolic link");
    }
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32Error("open " + pathToUtf8(path), GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    std::string refusal;
    if (!GetFileInformationByHandle(h, &info)) refusal = "it cannot be examined";
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) refusal = "it is a symbolic link";
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
        refusal = "it is not a regular file";
    }
    if (!refusal.empty()) {
        CloseHandle(h);
        return fail("refusing " + pathToUtf8(path) + ": " + refusal);
    }
    return h;
}

Result<std::string> readAll(HANDLE h, const std::filesystem::path& path) {
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            return fail(win32Error("read " + pathToUtf8(path), err));
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

} // namespace

Result<std::shared_ptr<OutputFile>> openAppendFile(const std::filesystem::path& path) {
    auto h = openPrivate(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    if (!h) return fail(h.error());
    return std::shared_ptr<OutputFile>(new OutputFile(reinterpret_cast<intptr_t>(*h)));
}

Status createDirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(win32Error("mkdir " + pathToUtf8(dir), static_cast<unsigned long>(ec.value())));
    return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32Error("open " + pathToUtf8(path), GetLastError()));
    return readAll(h, path);
}

Result<std::string> readPrivateFile(const std::filesystem::path& path) {
    auto h = openPrivate(path, GENERIC_READ, OPEN_EXISTING);
    if (!h) return fail(h.error());
    return readAll(*h, path);
}

namespace {

// What MoveFileExW reports while another process has the target (or our
// fresh temporary, which scanners open as soon as it is closed) open without
// FILE_SHARE_DELETE or locked. They clear once that process lets go; any
// other error will not, so it fails at once.
bool isHeldByAnotherOpener(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

// Sleeps between replace attempts: eight attempts within about 1.1 s. A
// scanner usually lets go within tens of milliseconds, so the long sleeps
// are only reached when something holds the file for good.
constexpr DWORD kReplaceRetryDelaysMs[] = {10, 20, 40, 80, 160, 320, 500};

// The second number of a temporary name: the tick count, raised past the
// previous value so two writers of one file in this process never pick the
// same name (GetTickCount64 advances in steps of up to 16 ms, and CREATE_NEW
// would then fail the later one).
uint64_t nextTemporaryStamp() {
    static std::atomic<uint64_t> last{0};
    uint64_t previous = last.load();
    for (;;) {
        const uint64_t next = std::max<uint64_t>(GetTickCount64(), previous + 1);
        if (last.compare_exchange_weak(previous, next)) return next;
    }
}

bool allDigits(std::wstring_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// True for "<pid>-<n>", the part writeFileAtomic puts after "<name>.tmp-".
bool isTemporarySuffix(std::wstring_view rest) {
    const size_t dash = rest.find(L'-');
    return dash != std::wstring_view::npos && allDigits(rest.substr(0, dash)) && allDigits(rest.substr(dash + 1));
}

uint64_t fileTimeValue(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

} // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned /*mode*/) {
    std::filesystem::path tmp = path;
    tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(nextTemporaryStamp());
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32Error("create " + pathToUtf8(tmp), GetLastError()));
    DWORD written = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(h);
    const DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(tmp.c_str());
        return fail(win32Error("write " + pathToUtf8(tmp), err));
    }
    DWORD moveErr = 0;
    for (size_t attempt = 0;; ++attempt) {
        if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        moveErr = GetLastError();
        if (!isHeldByAnotherOpener(moveErr) || attempt == std::size(kReplaceRetryDelaysMs)) break;
        Sleep(kReplaceRetryDelaysMs[attempt]);
    }
    // If this delete fails too (a scanner still holds the temporary), the
    // next removeStaleTemporaryFiles of `path` takes the file.
    DeleteFileW(tmp.c_str());
    return fail(win32Error("replace " + pathToUtf8(path), moveErr));
}

Status removeStaleTemporaryFiles(const std::filesystem::path& target) {
    const std::wstring prefix = target.filename().wstring() + L".tmp-";
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(L".");
    // Every name in the folder, matched below in full: a wildcard pattern
    // would also be compared with 8.3 short names.
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
        return fail(win32Error("list " + pathToUtf8(dir), err));
    }
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    const uint64_t now = fileTimeValue(nowTime);
    constexpr uint64_t kTicksPerSecond = 10'000'000; // FILETIME counts 100 ns
    const uint64_t grace = static_cast<uint64_t>(kTemporaryFileGracePeriod.count()) * kTicksPerSecond;
    Status result;
    do {
        const std::wstring_view name(entry.cFileName);
        if (!name.starts_with(prefix) || !isTemporarySuffix(name.substr(prefix.size()))) continue;
        if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        // A time in the future (the clock was set back) counts as young.
        const uint64_t written = fileTimeValue(entry.ftLastWriteTime);
        if (written > now || now - written < grace) continue;
        const std::filesystem::path leftover = dir / std::wstring(name);
        if (!DeleteFileW(leftover.c_str())) {
            const DWORD err = GetLastError();
            if (err != ERROR_FILE_NOT_FOUND && result) {
                result = fail(win32Error("remove " + pathToUtf8(leftover), err));
            }
        }
    } while (FindNextFileW(find, &entry));
    const DWORD listErr = GetLastError();
    FindClose(find);
    if (listErr != ERROR_NO_MORE_FILES && result) return fail(win32Error("list " + pathToUtf8(dir), listErr));
    return result;
}

Result<bool> createNewFile(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD last = GetLastError();
        if (last == ERROR_FILE_EXISTS || last == ERROR_ALREADY_EXISTS) return false;
        return fail(win32Error("create " + pathToUtf8(path), last));
    }
    CloseHandle(file);
    return true;
}

Status removeFile(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return fail(win32Error("remove " + pathToUtf8(path), GetLastError()));
    return {};
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    // No retries as writeFileAtomic makes: the caller decides when to try again.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return fail(win32Error("rename " + pathToUtf8(from), GetLastError()));
    }
    return {};
}

} // namespace morvia::platform
