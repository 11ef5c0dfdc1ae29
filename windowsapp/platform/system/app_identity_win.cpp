#include "platform/system/app_identity.h"

#include <windows.h>
#include <objbase.h>
#include <propkey.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "base/text.h"
#include "platform/files/paths.h"
#include "platform/win/taskbar_win.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {
namespace {

// System.AppUserModel.ID, {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} 5.
constexpr PROPERTYKEY kAppUserModelIdKey{{0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}},
                                         5};

constexpr wchar_t kShortcutName[] = L"Morvia Community.lnk";

Error hresultError(const std::string& op, HRESULT hr) {
    return Error(fmt::format("{} (0x{:08X})", win32Error(op, static_cast<unsigned long>(hr)).message(),
                             static_cast<unsigned long>(hr)),
                 Error::Kind::generic, static_cast<int>(hr));
}

// COM for one call on this thread, in whatever apartment it already has.
struct ComScope {
    bool ours = false;
    ComScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ours = hr == S_OK || hr == S_FALSE;
    }
    ~ComScope() {
        if (ours) CoUninitialize();
    }
};

template <class T>
struct Releasing {
    T* p = nullptr;
    ~Releasing() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// The shortcut loaded for reading, or reading and writing.
struct LoadedShortcut {
    Releasing<IShellLinkW> link;
    Releasing<IPersistFile> file;
    Releasing<IPropertyStore> store;
};

Status loadShortcut(LoadedShortcut& s, const std::filesystem::path& path, DWORD mode) {
    const std::string where = "shortcut " + pathToUtf8(path);
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(s.link.out()));
    if (FAILED(hr)) return fail(hresultError(where + ": CoCreateInstance(ShellLink)", hr));
    hr = s.link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(s.file.out()));
    if (SUCCEEDED(hr)) hr = s.file->Load(path.c_str(), mode);
    if (FAILED(hr)) return fail(hresultError(where + ": Load", hr));
    hr = s.link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(s.store.out()));
    if (FAILED(hr)) return fail(hresultError(where + ": its property store", hr));
    return {};
}

std::optional<std::wstring> storedId(IPropertyStore* store) {
    PROPVARIANT value;
    PropVariantInit(&value);
    std::optional<std::wstring> out;
    if (SUCCEEDED(store->GetValue(kAppUserModelIdKey, &value)) && value.vt == VT_LPWSTR && value.pwszVal) {
        out = value.pwszVal;
    }
    PropVariantClear(&value);
    return out;
}

std::wstring comparable(const std::filesystem::path& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::weakly_canonical(path, ec);
    std::wstring text = (ec ? path : absolute).wstring();
    for (auto& ch : text) {
        if (ch == L'/') ch = L'\\';
        ch = static_cast<wchar_t>(towlower(ch));
    }
    return text;
}

} // namespace

Status adoptApplicationIdentity() {
    auto set = taskbar::table().setProcessAppId;
    if (!set) return fail("SetCurrentProcessExplicitAppUserModelID is not available");
    const std::wstring id = toWide(kApplicationUserModelId).value_or(L"");
    if (const HRESULT hr = set(id.c_str()); FAILED(hr)) {
        return fail(hresultError("SetCurrentProcessExplicitAppUserModelID", hr));
    }
    return {};
}

Result<ShortcutMark> markShortcutWithIdentity(const std::filesystem::path& shortcut,
                                              const std::filesystem::path& target) {
    ComScope com;
    const std::wstring id = toWide(kApplicationUserModelId).value_or(L"");
    {
        // Read first: this runs at every start, and once the shortcut is
        // ours and marked (or is another's) nothing needs it open for
        // writing, which a shortcut of all users' Start menu refuses to a
        // user without administrator rights.
        LoadedShortcut seen;
        if (auto st = loadShortcut(seen, shortcut, STGM_READ); !st) return fail(st.error());
        wchar_t path[MAX_PATH * 2] = {};
        if (FAILED(seen.link->GetPath(path, static_cast<int>(std::size(path)), nullptr, 0)) ||
            comparable(path) != comparable(target)) {
            return ShortcutMark::notOurs;
        }
        if (storedId(seen.store.p) == id) return ShortcutMark::alreadyMarked;
    }
    LoadedShortcut s;
    if (auto st = loadShortcut(s, shortcut, STGM_READWRITE); !st) return fail(st.error());
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_LPWSTR;
    value.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((id.size() + 1) * sizeof(wchar_t)));
    if (!value.pwszVal) return fail("out of memory");
    std::copy(id.c_str(), id.c_str() + id.size() + 1, value.pwszVal);
    const std::string where = "shortcut " + pathToUtf8(shortcut);
    HRESULT hr = s.store->SetValue(kAppUserModelIdKey, value);
    PropVariantClear(&value);
    if (SUCCEEDED(hr)) hr = s.store->Commit();
    if (FAILED(hr)) return fail(hresultError(where + ": setting System.AppUserModel.ID", hr));
    if (hr = s.file->Save(shortcut.c_str(), TRUE); FAILED(hr)) return fail(hresultError(where + ": Save", hr));
    return ShortcutMark::marked;
}

Result<std::optional<std::string>> shortcutIdentity(const std::filesystem::path& shortcut) {
    ComScope com;
    LoadedShortcut s;
    if (auto st = loadShortcut(s, shortcut, STGM_READ); !st) return fail(st.error());
    auto id = storedId(s.store.p);
    if (!id) return std::optional<std::string>();
    return std::optional<std::string>(fromWide(*id));
}

std::vector<std::filesystem::path> startMenuShortcuts() {
    std::vector<std::filesystem::path> out;
    for (const KNOWNFOLDERID& folder : {FOLDERID_Programs, FOLDERID_CommonPrograms}) {
        PWSTR known = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(folder, 0, nullptr, &known)) && known) {
            std::filesystem::path candidate = std::filesystem::path(known) / kShortcutName;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) out.push_back(std::move(candidate));
        }
        CoTaskMemFree(known);
    }
    return out;
}

} // namespace morvia::platform
