// The taskbar procedures the window and the start-up call, through a table
// that tests can replace to record what the client asks of the taskbar
// (Windows sources only), as shell32_win.h does for the tray:
//   setOverlayIcon  ITaskbarList3::SetOverlayIcon on a TaskbarList object
//                   made for the call (the calling thread must have COM
//                   initialised: the UI thread has)
//   flashWindowEx   user32's FlashWindowEx
//   setProcessAppId shell32's SetCurrentProcessExplicitAppUserModelID
// The real entries resolve their DLLs by name on first use.
#pragma once

#include <windows.h>

namespace morvia::platform::taskbar {

struct Table {
    HRESULT (*setOverlayIcon)(HWND window, HICON icon, LPCWSTR description) = nullptr;
    BOOL(WINAPI* flashWindowEx)(PFLASHWINFO info) = nullptr;
    HRESULT(WINAPI* setProcessAppId)(PCWSTR id) = nullptr;
};

// The table in use. Any thread.
Table table();
// Puts `replacement` in place and returns the table it replaces; entries
// left null fall back to the system's own. Any thread.
Table swapTable(Table replacement);

} // namespace morvia::platform::taskbar
