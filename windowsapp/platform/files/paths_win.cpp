/*
 * Looks up the client's folders, its executable and environment variables through the
 * wide-character Win32 API, converting from and to UTF-8 on the way. The folder lookups rest on
 * getEnv, which gives an empty string for an unset variable, and they turn that into an error.
 */
#include "platform/files/paths.h"

#include <windows.h>

#include <vector>

#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

std::filesystem::path pathFromUtf8(std::string_view utf8) {
    // Text that toWide cannot convert becomes an empty path, not an error.
    return std::filesystem::path(toWide(utf8).value_or(std::wstring()));
}

std::string pathToUtf8(const std::filesystem::path& path) { return fromWide(path.native()); }

Result<std::filesystem::path> roamingAppDataDir() {
    std::string dir = getEnv("AppData");
    if (dir.empty()) return fail("%AppData% is not defined");
    return pathFromUtf8(dir);
}

Result<std::filesystem::path> localStateDir() {
    std::string dir = getEnv("LocalAppData");
    if (dir.empty()) return fail("%LocalAppData% is not defined");
    return pathFromUtf8(dir);
}

std::filesystem::path tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    // Zero means failure, and a value beyond the longest possible result means the buffer was not
    // filled.
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

Result<std::filesystem::path> executablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(win32Error("GetModuleFileNameW", GetLastError()));
        // A path that does not fit is cut off and n equals the buffer size, so only a smaller n is
        // complete; otherwise 260 characters become 520, then 1040.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

std::string getEnv(const char* name) {
    auto wname = toWide(name);
    if (!wname) return {};
    // Asked with no buffer, the call counts the terminator; the second call does not. For "abc" n
    // is 4, then 3, and the resize drops the extra character.
    DWORD n = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname->c_str(), value.data(), n);
    value.resize(n);
    return fromWide(value);
}

void setEnv(const char* name, std::string_view value) {
    auto wname = toWide(name);
    auto wvalue = toWide(value);
    if (wname && wvalue) SetEnvironmentVariableW(wname->c_str(), wvalue->c_str());
}

void unsetEnv(const char* name) {
    auto wname = toWide(name);
    // A null value removes the variable instead of setting it to empty.
    if (wname) SetEnvironmentVariableW(wname->c_str(), nullptr);
}

} // namespace morvia::platform
