/*
 * Hands out the taskbar procedures as a table: the entries last swapped in, with null ones filled
 * from the system's own. The mutex guards only the overrides, and callers get copies, so a later
 * swap leaves a table already fetched unchanged.
 */
#include "platform/win/taskbar_win.h"

#include <objbase.h>
#include <shobjidl.h>

#include <mutex>

namespace morvia::platform::taskbar {
namespace {

std::mutex mu;
Table replaced;

HRESULT realSetOverlayIcon(HWND window, HICON icon, LPCWSTR description) {
    ITaskbarList3* list = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                  reinterpret_cast<void**>(&list));
    if (FAILED(hr)) return hr;
    // The object must be initialised before its other methods are used; on failure no icon is set.
    hr = list->HrInit();
    if (SUCCEEDED(hr)) hr = list->SetOverlayIcon(window, icon, description);
    list->Release();
    return hr;
}

Table real() {
    // Resolved once and the DLLs stay loaded, so the addresses remain valid; a failed lookup stays
    // null, also in table() unless overridden.
    static const Table resolved = [] {
        Table t;
        t.setOverlayIcon = realSetOverlayIcon;
        if (HMODULE user32 = LoadLibraryW(L"user32.dll")) {
            t.flashWindowEx = reinterpret_cast<decltype(t.flashWindowEx)>(
                reinterpret_cast<void*>(GetProcAddress(user32, "FlashWindowEx")));
        }
        if (HMODULE shell32 = LoadLibraryW(L"shell32.dll")) {
            t.setProcessAppId = reinterpret_cast<decltype(t.setProcessAppId)>(
                reinterpret_cast<void*>(GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")));
        }
        return t;
    }();
    return resolved;
}

} // namespace

Table table() {
    Table t;
    {
        std::lock_guard lock(mu);
        t = replaced;
    }
    const Table system = real();
    if (!t.setOverlayIcon) t.setOverlayIcon = system.setOverlayIcon;
    if (!t.flashWindowEx) t.flashWindowEx = system.flashWindowEx;
    if (!t.setProcessAppId) t.setProcessAppId = system.setProcessAppId;
    return t;
}

Table swapTable(Table replacement) {
    std::lock_guard lock(mu);
    // Handed back unfilled, nulls included, so swapping it in again restores the earlier state.
    Table previous = replaced;
    replaced = replacement;
    return previous;
}

} // namespace morvia::platform::taskbar
