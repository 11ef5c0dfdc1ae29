// A DLL planted beside a copy of the client under the names of the system
// DLLs it uses (tests/e2e/windows_dll_search_test.cpp). It exports none of
// their functions: all it does is leave "<its own path>.loaded" behind when
// a process loads it, so the test sees whether the client took it instead
// of the system's copy.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    std::wstring path(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return TRUE;
    path.resize(n);
    path += L".loaded";
    HANDLE marker = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    return TRUE;
}
