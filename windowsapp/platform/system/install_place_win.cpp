#include "platform/system/install_place.h"

#include <windows.h>

#include "platform/files/paths.h"

namespace morvia::platform {

namespace {

constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MorviaCommunity";
// Named by both per-machine installers (the setup with /ALLUSERS, the MSI).
constexpr wchar_t kMachineKey[] = L"SOFTWARE\\Morvia\\Community";

std::wstring comparable(std::filesystem::path path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    std::wstring text = (ec ? path : canonical).wstring();
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    for (auto& c : text) c = c == L'/' ? L'\\' : static_cast<wchar_t>(towlower(c));
    return text;
}

bool listedAt(HKEY hive, const wchar_t* key, const std::filesystem::path& folder) {
    wchar_t location[MAX_PATH * 2] = {};
    DWORD bytes = sizeof(location) - sizeof(wchar_t);
    if (RegGetValueW(hive, key, L"InstallLocation", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                     location, &bytes) != ERROR_SUCCESS) {
        return false;
    }
    return comparable(location) == comparable(folder);
}

} // namespace

InstallKind installKindOf(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    if (listedAt(HKEY_LOCAL_MACHINE, kMachineKey, folder) || listedAt(HKEY_LOCAL_MACHINE, kUninstallKey, folder)) {
        return InstallKind::forTheMachine;
    }
    if (listedAt(HKEY_CURRENT_USER, kUninstallKey, folder)) return InstallKind::forThisUser;
    return InstallKind::other;
}

std::optional<std::string_view> whyUserCopyKeepsItsVersion() { return std::nullopt; }

std::string_view updateFeedPlatform() { return "windows-x64"; }

std::string_view updateHelperName() { return "morvia-update.exe"; }

std::filesystem::path updatesFolder() {
    auto state = localStateDir();
    return state ? *state / "morvia" / "updates" : std::filesystem::path();
}

} // namespace morvia::platform
