#include "platform/system/policy_store.h"

#include <windows.h>

#include <cstring>

#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

namespace {

constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Morvia\\Community";

Result<PolicySource> readPolicyKey(HKEY hive, const char* hiveName) {
    PolicySource source{std::string(hiveName) + "\\SOFTWARE\\Policies\\Morvia\\Community", {}};
    HKEY key = nullptr;
    // Policies are not redirected: the same key in 32- and 64-bit views.
    const LSTATUS opened = RegOpenKeyExW(hive, kPolicyKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (opened == ERROR_FILE_NOT_FOUND) return source;
    if (opened != ERROR_SUCCESS) return fail(win32Error("could not read " + source.where, opened));
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD nameLength = static_cast<DWORD>(std::size(name));
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof(data) - sizeof(wchar_t);
        const LSTATUS status = RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        PolicyEntry entry;
        entry.name = fromWide(std::wstring_view(name, nameLength));
        if (status == ERROR_MORE_DATA) {
            entry.value = UnreadablePolicyValue{"a value longer than 4 KiB"};
        } else if (status != ERROR_SUCCESS) {
            RegCloseKey(key);
            return fail(win32Error("could not read " + source.where, status));
        } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
            std::wstring text(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            entry.value = fromWide(text);
        } else if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD number = 0;
            std::memcpy(&number, data, sizeof number);
            entry.value = static_cast<int64_t>(number);
        } else {
            entry.value = UnreadablePolicyValue{"registry type " + std::to_string(type)};
        }
        source.entries.push_back(std::move(entry));
    }
    RegCloseKey(key);
    return source;
}

} // namespace

std::vector<Result<PolicySource>> readPolicySources() {
    std::vector<Result<PolicySource>> out;
    out.push_back(readPolicyKey(HKEY_LOCAL_MACHINE, "HKLM"));
    out.push_back(readPolicyKey(HKEY_CURRENT_USER, "HKCU"));
    return out;
}

} // namespace morvia::platform
