#include "platform/win/win_text.h"

#include <windows.h>

namespace morvia::platform {

std::optional<std::wstring> toWide(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    if (utf8.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string fromWide(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::optional<std::string> toOemCodePage(std::string_view utf8) {
    const auto wide = toWide(utf8);
    if (!wide) return std::nullopt;
    if (wide->empty()) return std::string();
    const UINT oem = GetOEMCP();
    // No best-fit substitutes: a letter the code page lacks must not turn
    // into a different, existing path.
    const DWORD flags = oem == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultPtr = oem == CP_UTF8 ? nullptr : &usedDefault;
    const int n = WideCharToMultiByte(oem, flags, wide->data(), static_cast<int>(wide->size()), nullptr, 0, nullptr,
                                      usedDefaultPtr);
    if (n <= 0 || usedDefault) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(oem, flags, wide->data(), static_cast<int>(wide->size()), out.data(), n, nullptr,
                        usedDefaultPtr);
    if (usedDefault) return std::nullopt;
    return out;
}

std::wstring quoteCommandLineArgument(const std::wstring& arg, Quoting quoting) {
    if (quoting == Quoting::whenNeeded && !arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') out.append(slashes * 2 + 1, L'\\');
        else out.append(slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

} // namespace morvia::platform
