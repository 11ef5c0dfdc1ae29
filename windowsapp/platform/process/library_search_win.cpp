#include "platform/process/library_search.h"

#include <windows.h>
#include <delayimp.h>

#include <string>

#include "platform/win/win_error.h"

namespace {

// The delay-load helper (mingw-w64's __delayLoadHelper2) asks this before
// it loads one of the delay-loaded DLLs; left to itself it calls
// LoadLibraryA with the name alone, which searches the executable's folder
// first until restrictLibrarySearch() has run, and which takes any module
// of that name already loaded, wherever it came from. Every delay-loaded
// DLL is a system DLL, so it is loaded here by its full path in System32,
// whenever the first call comes (a static initializer included), with its
// own dependencies from System32 too. Should that fail (the DLL is not
// there), nullptr lets the helper try the name itself, which fails as well
// once the search is restricted, and the helper raises its usual exception
// (ERROR_MOD_NOT_FOUND). Runs on whichever thread makes the first call into
// that DLL.
FARPROC WINAPI systemFolderOnly(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary) return nullptr;
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    std::wstring path(folder, length);
    path += L'\\';
    // ASCII: the names windowsapp/CMakeLists.txt gives the import libraries.
    for (const char* c = info->szDll; *c != '\0'; ++c) path += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return reinterpret_cast<FARPROC>(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

} // namespace

// The helper's hook. Defined here, in the object main pulls in through
// restrictLibrarySearch(), so the linker takes it instead of the library's
// empty default; a test program that never calls restrictLibrarySearch()
// keeps the default and the standard search.
extern "C" PfnDliHook __pfnDliNotifyHook2 = systemFolderOnly;

namespace morvia::platform {

Status restrictLibrarySearch() {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return fail(win32Error("could not restrict the DLL search to the system folder", GetLastError()));
    }
    return {};
}

} // namespace morvia::platform
