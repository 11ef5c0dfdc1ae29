// The user32 procedures the client calls, resolved by name on first use:
// user32.dll is loaded at the first call of any of them and each address is
// looked up at its own first call (Windows sources only). Thread-safe.
#pragma once

#include <windows.h>

namespace morvia::platform::user32 {

// The procedure `name` of user32.dll, or nullptr when it cannot be found.
FARPROC procedure(const char* name);

template <typename Fn>
Fn get(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(procedure(name)));
}

} // namespace morvia::platform::user32
