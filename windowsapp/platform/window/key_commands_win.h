// The window's keyboard shortcuts as the web view host sees them (Windows
// sources only). WebView2 keeps the keyboard while the page has focus, so
// the host matches each accelerator key it is told about against this
// table and sends the command to the window as WM_COMMAND, which the
// window's procedure delivers as its command event.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/window/native_window.h"

namespace morvia::platform {

// A key combination in Win32 terms.
struct WinKey {
    uint32_t virtualKey = 0;
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool operator==(const WinKey&) const = default;
};

// "<Control><Shift>m", "<Alt>1", "<Control>comma", "F5" -> WinKey; nullopt
// for a modifier or key name this table does not know.
std::optional<WinKey> parseAccelerator(std::string_view keys);

// The commands set last through setKeyCommands(). Any thread.
std::vector<KeyCommand> currentKeyCommands();

// The command `key` stands for, if any.
std::optional<uint32_t> commandForKey(const std::vector<KeyCommand>& commands, const WinKey& key);

} // namespace morvia::platform
