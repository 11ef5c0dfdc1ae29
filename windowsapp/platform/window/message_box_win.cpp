#include "platform/window/message_box.h"

#include "platform/win/user32_win.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

int showNativeMessageBox(uintptr_t owner, std::string_view title, std::string_view message, uint32_t flags) {
    const auto wideTitle = toWide(title);
    const auto wideMessage = toWide(message);
    if (!wideTitle || !wideMessage) return 0;
    using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    auto messageBox = user32::get<MessageBoxFn>("MessageBoxW");
    if (messageBox == nullptr) return 0;
    return messageBox(reinterpret_cast<HWND>(owner), wideMessage->c_str(), wideTitle->c_str(), flags);
}

} // namespace morvia::platform
