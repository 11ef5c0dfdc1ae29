#include "platform/win/shell32_win.h"

#include <mutex>

namespace morvia::platform::shell32 {
namespace {

std::mutex mu;
Table replaced;

Table real() {
    static const Table resolved = [] {
        Table t;
        if (HMODULE module = LoadLibraryW(L"shell32.dll")) {
            t.notifyIcon = reinterpret_cast<decltype(t.notifyIcon)>(
                reinterpret_cast<void*>(GetProcAddress(module, "Shell_NotifyIconW")));
            t.shellExecute = reinterpret_cast<decltype(t.shellExecute)>(
                reinterpret_cast<void*>(GetProcAddress(module, "ShellExecuteW")));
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
    if (!t.notifyIcon) t.notifyIcon = real().notifyIcon;
    if (!t.shellExecute) t.shellExecute = real().shellExecute;
    return t;
}

Table swapTable(Table replacement) {
    std::lock_guard lock(mu);
    Table previous = replaced;
    replaced = replacement;
    return previous;
}

} // namespace morvia::platform::shell32
