// Modal notice and question boxes. Each blocks the calling thread until the
// user closes the box and returns the button pressed.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvia::platform {

inline constexpr uint32_t kInfoBoxFlags = 0x40040;     // MB_TOPMOST | MB_ICONINFORMATION (MB_OK)
inline constexpr uint32_t kQuestionBoxFlags = 0x40124; // MB_TOPMOST | MB_DEFBUTTON2 | MB_ICONQUESTION | MB_YESNO
inline constexpr int kIdYes = 6;

// MessageBoxW with `owner` (0 = none). A title or message holding a NUL
// character shows nothing and gives 0.
int showNativeMessageBox(uintptr_t owner, std::string_view title, std::string_view message, uint32_t flags);

// The notice box (result not used) and the question box (true for Yes).
void showInfoMessageBox(uintptr_t owner, std::string_view title, std::string_view message);
bool confirmMessageBox(uintptr_t owner, std::string_view title, std::string_view message);

} // namespace morvia::platform
