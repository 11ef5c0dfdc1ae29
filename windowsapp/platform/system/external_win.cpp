#include "platform/system/external.h"

#include <shlobj.h>

#include "platform/win/shell32_win.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

Status openExternally(const std::string& url) {
    auto wide = toWide(url);
    if (!wide) return fail("the address is not valid text");
    auto execute = shell32::table().shellExecute;
    if (!execute) return fail("ShellExecuteW is not available");
    // No verb beyond "open" and no parameters: the address is never a
    // command line, and ShellExecuteW picks the registered handler.
    const auto result = reinterpret_cast<INT_PTR>(execute(nullptr, L"open", wide->c_str(), nullptr, nullptr,
                                                          SW_SHOWNORMAL));
    if (result <= 32) return fail("ShellExecuteW failed with " + std::to_string(result));
    return {};
}

Status showFolder(const std::filesystem::path& folder) {
    auto execute = shell32::table().shellExecute;
    if (!execute) return fail("ShellExecuteW is not available");
    // "explore" on a folder opens it in Explorer; a file is never passed.
    const auto result = reinterpret_cast<INT_PTR>(execute(nullptr, L"explore", folder.c_str(), nullptr, nullptr,
                                                          SW_SHOWNORMAL));
    if (result <= 32) return fail("ShellExecuteW failed with " + std::to_string(result));
    return {};
}

Result<std::filesystem::path> downloadsFolder() {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
    if (FAILED(hr) || path == nullptr) {
        if (path) CoTaskMemFree(path);
        return fail("the Downloads folder is unknown (SHGetKnownFolderPath " + std::to_string(hr) + ")");
    }
    std::filesystem::path folder(path);
    CoTaskMemFree(path);
    return folder;
}

} // namespace morvia::platform
