// The shell32 procedures the tray and the link hand-off call, through a table that tests can
// replace to record what the tray asks of the shell (Windows sources only).
// The real entries resolve shell32.dll by name on first use.
#pragma once

#include <windows.h>
#include <shellapi.h>

namespace morvia::platform::shell32 {

struct Table {
    BOOL(WINAPI* notifyIcon)(DWORD message, PNOTIFYICONDATAW data) = nullptr; // Shell_NotifyIconW
    HINSTANCE(WINAPI* shellExecute)(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                                    INT show) = nullptr; // ShellExecuteW
};

// The table in use. Any thread.
Table table();
// Puts `replacement` in place and returns the table it replaces; entries
// left null fall back to shell32's own. Any thread; calls already made
// through the old table finish with it.
Table swapTable(Table replacement);

} // namespace morvia::platform::shell32
