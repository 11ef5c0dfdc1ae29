#include "platform/webview/webview2/runtime_win.h"

#include <windows.h>

#include "platform/files/paths.h"
#include "platform/webview/webview2/abi_win.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

namespace wv = webview2;

namespace {

constexpr char kUpdateHint[] =
    "Update the Microsoft Edge WebView2 Runtime (Windows Update does, or its installer from "
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703) and start Morvia Community again.";

bool fileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring joinPath(std::wstring folder, std::wstring_view name) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder.append(name);
}

// A REG_SZ value, read in the given registry view.
std::optional<std::wstring> registryString(HKEY hive, const wchar_t* key, const wchar_t* value, REGSAM view) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(hive, key, 0, KEY_READ | view, &opened) != ERROR_SUCCESS) return std::nullopt;
    wchar_t buffer[MAX_PATH * 2] = {};
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    std::wstring text(buffer);
    return text.empty() ? std::nullopt : std::optional<std::wstring>(std::move(text));
}

// The file version of a DLL's version resource, "a.b.c.d"; empty without one.
std::wstring dllFileVersion(const std::wstring& dll) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(dll.c_str(), 0, size, data.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return {};
    }
    return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionMS)) +
           L"." + std::to_wstring(HIWORD(info->dwFileVersionLS)) + L"." +
           std::to_wstring(LOWORD(info->dwFileVersionLS));
}

// The last element of a folder path ("...\Application\120.0.2210.91").
std::wstring lastElement(std::wstring folder) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    const size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? folder : folder.substr(slash + 1);
}

// A version that cannot be read is taken on trust.
bool newEnough(const std::wstring& version) {
    const auto parts = parseRuntimeVersion(version);
    return !parts || *parts >= *parseRuntimeVersion(kMinimumRuntimeVersion);
}

std::string tooOld(const WebView2RuntimeLocation& found, const std::string& how) {
    return "the WebView2 Runtime found (" + fromWide(found.version) + ", " + fromWide(found.source) +
           ") is older than " + fromWide(kMinimumRuntimeVersion) + ", the oldest this client works with. " + how;
}

// A Fixed Version runtime in `folder`, if it holds one.
std::optional<WebView2RuntimeLocation> fixedVersionIn(const std::wstring& folder, std::wstring source) {
    const std::wstring dll = joinPath(folder, wv::kRuntimeDll);
    if (!fileExists(dll)) return std::nullopt;
    return WebView2RuntimeLocation{WebView2RuntimeLocation::Kind::fixedVersion, dll, dllFileVersion(dll),
                                   std::move(source)};
}

// The Fixed Version runtime as found, or its error: refused when too old.
Result<WebView2RuntimeLocation> checkedFixedVersion(WebView2RuntimeLocation found, const std::wstring& folder) {
    if (!newEnough(found.version)) {
        return fail(tooOld(found, "Replace the Fixed Version runtime in " + fromWide(folder) + " with version " +
                                      fromWide(kMinimumRuntimeVersion) + " or newer."));
    }
    return found;
}

// The Evergreen runtime's entries in the loader's order.
std::vector<WebView2RuntimeLocation> evergreenCandidates() {
    std::vector<WebView2RuntimeLocation> out;
    const auto add = [&out](const std::wstring& versionFolder, std::wstring version, std::wstring source) {
        const std::wstring dll = joinPath(versionFolder, wv::kRuntimeDll);
        if (!fileExists(dll)) return;
        // A folder not named by its version: the DLL says.
        if (!parseRuntimeVersion(version)) version = dllFileVersion(dll);
        out.push_back({WebView2RuntimeLocation::Kind::evergreen, dll, std::move(version), std::move(source)});
    };
    const struct {
        HKEY hive;
        const wchar_t* name;
    } hives[] = {{HKEY_LOCAL_MACHINE, L"HKLM"}, {HKEY_CURRENT_USER, L"HKCU"}};
    for (const auto& [hive, name] : hives) {
        if (auto folder = registryString(hive, wv::kEdgeUpdateClientStateKey, wv::kEvergreenFolderValue,
                                         KEY_WOW64_32KEY)) {
            add(*folder, lastElement(*folder), std::wstring(name) + L" ClientState EBWebView");
        }
    }
    for (const auto& [hive, name] : hives) {
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            auto version = registryString(hive, wv::kEdgeUpdateClientKey, wv::kRuntimeVersionValue, view);
            auto location = registryString(hive, wv::kEdgeUpdateClientKey, wv::kRuntimeLocationValue, view);
            if (!version || !location || *version == wv::kNoRuntimeVersion) continue;
            add(joinPath(*location, *version), *version, std::wstring(name) + L" Clients pv");
        }
    }
    return out;
}

} // namespace

std::optional<std::vector<unsigned long>> parseRuntimeVersion(const std::wstring& text) {
    std::vector<unsigned long> parts;
    size_t at = 0;
    while (parts.size() < 4) {
        size_t end = at;
        while (end < text.size() && text[end] >= L'0' && text[end] <= L'9') ++end;
        if (end == at || end - at > 9) return std::nullopt;
        parts.push_back(std::wcstoul(text.substr(at, end - at).c_str(), nullptr, 10));
        if (parts.size() < 4) {
            if (end >= text.size() || text[end] != L'.') return std::nullopt;
            at = end + 1;
        } else if (end != text.size()) {
            return std::nullopt;
        }
    }
    return parts;
}

Result<WebView2RuntimeLocation> findWebView2Runtime() {
    auto exe = executablePath();
    if (exe) {
        const std::wstring loader = joinPath(exe->parent_path().wstring(), wv::kLoaderDll);
        if (fileExists(loader)) return WebView2RuntimeLocation{WebView2RuntimeLocation::Kind::loader, loader, L"",
                                                                L"WebView2Loader.dll beside the executable"};
    }
    if (const std::string variable = getEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); !variable.empty()) {
        const std::wstring folder = toWide(variable).value_or(L"");
        auto found = fixedVersionIn(folder, L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
        if (!found) {
            return fail("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names " + variable + ", which holds no " +
                        fromWide(wv::kRuntimeDll));
        }
        return checkedFixedVersion(std::move(*found), folder);
    }
    if (exe) {
        const std::wstring folder = joinPath(exe->parent_path().wstring(), wv::kFixedVersionFolderBesideExecutable);
        if (auto found = fixedVersionIn(folder, L"the WebView2 folder beside the executable")) {
            return checkedFixedVersion(std::move(*found), folder);
        }
    }
    const auto candidates = evergreenCandidates();
    for (const auto& candidate : candidates) {
        if (newEnough(candidate.version)) return candidate;
    }
    if (!candidates.empty()) return fail(tooOld(candidates.front(), kUpdateHint));
    return fail(std::string("the Microsoft Edge WebView2 Runtime is not installed. ") + kWebView2InstallHint);
}

} // namespace morvia::platform
