#include "platform/system/startup_entry.h"

#include <windows.h>

#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kCurrentValue[] = L"MorviaCommunity";
constexpr wchar_t kOlderValue[] = L"MorviaWindows";

class RunKeyEntries final : public StartupEntries {
public:
    explicit RunKeyEntries(HKEY key) : key_(key) {}
    ~RunKeyEntries() override { RegCloseKey(key_); }

    Result<std::string> storedForm(std::string_view executable, std::string_view root) const override {
        // The program name is read up to the next quote, with no escapes (a
        // path holds no quote); the root is read by the C runtime's rules,
        // so a root ending in a backslash ("D:\\") must not escape its quote.
        std::string line = "\"";
        line.append(executable).append("\" --hidden ");
        line.append(fromWide(quoteCommandLineArgument(toWide(root).value_or(L""), Quoting::always)));
        return line;
    }

    Result<std::string> readCurrent() override {
        DWORD type = 0;
        DWORD bytes = 0;
        LSTATUS rc = RegQueryValueExW(key_, kCurrentValue, nullptr, &type, nullptr, &bytes);
        if (rc != ERROR_SUCCESS) return fail(win32Error("RegQueryValueExW", static_cast<unsigned long>(rc)));
        if (type != REG_SZ && type != REG_EXPAND_SZ) return fail("the value is not a string");
        std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
        rc = RegQueryValueExW(key_, kCurrentValue, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
        if (rc != ERROR_SUCCESS) return fail(win32Error("RegQueryValueExW", static_cast<unsigned long>(rc)));
        value.resize(bytes / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0') value.pop_back();
        return fromWide(value);
    }

    Status writeCurrent(std::string_view stored) override {
        auto wide = toWide(stored);
        if (!wide) return fail("the command line holds a NUL character");
        const LSTATUS rc = RegSetValueExW(key_, kCurrentValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide->c_str()),
                                          static_cast<DWORD>((wide->size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return fail(win32Error("RegSetValueExW", static_cast<unsigned long>(rc)));
        return {};
    }

    Status deleteCurrent() override {
        const LSTATUS rc = RegDeleteValueW(key_, kCurrentValue);
        if (rc != ERROR_SUCCESS) return fail(win32Error("RegDeleteValueW", static_cast<unsigned long>(rc)));
        return {};
    }

    void deleteOlder() override { RegDeleteValueW(key_, kOlderValue); }

private:
    HKEY key_;
};

} // namespace

Result<std::unique_ptr<StartupEntries>> openStartupEntries(StartupAccess access) {
    HKEY key = nullptr;
    LSTATUS rc;
    if (access == StartupAccess::createForUpdate) {
        rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                             nullptr);
    } else {
        rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    }
    if (rc != ERROR_SUCCESS) return fail(win32Error("open Run key", static_cast<unsigned long>(rc)));
    return std::unique_ptr<StartupEntries>(new RunKeyEntries(key));
}

} // namespace morvia::platform
