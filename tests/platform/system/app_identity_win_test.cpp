// The client's AppUserModelID under Wine: the id the process asks the
// system for, and which Start-menu shortcut is given it. Wine keeps neither
// (GetCurrentProcessExplicitAppUserModelID and the shell link's property
// store's GetValue answer E_NOTIMPL; SetValue and Commit take the value and
// drop it), so what the taskbar makes of them is on the Windows checklist.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include "platform/files/paths.h"
#include "platform/system/app_identity.h"
#include "platform/win/taskbar_win.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

// A shortcut to `target`, as the setup makes one.
void makeShortcut(const fs::path& shortcut, const fs::path& target) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkW* link = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                           reinterpret_cast<void**>(&link))));
    link->SetPath(target.c_str());
    IPersistFile* file = nullptr;
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
    EXPECT_TRUE(SUCCEEDED(file->Save(shortcut.c_str(), TRUE)));
    file->Release();
    link->Release();
    CoUninitialize();
}

std::wstring recordedId;
HRESULT WINAPI recordAppId(PCWSTR id) {
    recordedId = id ? id : L"<null>";
    return S_OK;
}

TEST(AppIdentityWin, TheProcessAsksForItsId) {
    auto previous = platform::taskbar::swapTable({.setProcessAppId = recordAppId});
    EXPECT_TRUE(platform::adoptApplicationIdentity());
    platform::taskbar::swapTable(previous);
    EXPECT_EQ(platform::pathToUtf8(recordedId), platform::kApplicationUserModelId);
    // Wine's own takes it too (and keeps nothing).
    EXPECT_TRUE(platform::adoptApplicationIdentity());
}

// Only the shortcut that starts this executable is given the id; one that
// cannot be read is a clear error.
TEST(AppIdentityWin, OnlyTheShortcutOfThisExecutableIsMarked) {
    test::TempDir dir;
    const fs::path exe = platform::executablePath().value();
    const fs::path own = dir / "Morvia Community.lnk";
    const fs::path other = dir / "Another copy.lnk";
    makeShortcut(own, exe);
    makeShortcut(other, dir / "elsewhere" / "morvia-community.exe");
    EXPECT_EQ(platform::markShortcutWithIdentity(own, exe).value(), platform::ShortcutMark::marked);
    EXPECT_EQ(platform::markShortcutWithIdentity(other, exe).value(), platform::ShortcutMark::notOurs);
    auto missing = platform::markShortcutWithIdentity(dir / "none.lnk", exe);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("shortcut ")) << missing.error().message();
}

} // namespace
} // namespace morvia
