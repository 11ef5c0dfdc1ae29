#include "platform/win/user32_win.h"

#include <map>
#include <mutex>
#include <string>

namespace morvia::platform::user32 {

FARPROC procedure(const char* name) {
    static std::mutex mu;
    static HMODULE module = nullptr;
    static std::map<std::string, FARPROC> resolved;
    std::lock_guard lock(mu);
    if (auto it = resolved.find(name); it != resolved.end()) return it->second;
    if (module == nullptr) module = LoadLibraryW(L"user32.dll");
    FARPROC proc = module ? GetProcAddress(module, name) : nullptr;
    resolved.emplace(name, proc);
    return proc;
}

} // namespace morvia::platform::user32
