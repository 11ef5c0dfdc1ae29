#include "platform/window/message_box.h"

namespace morvia::platform {

void showInfoMessageBox(uintptr_t owner, std::string_view title, std::string_view message) {
    (void)showNativeMessageBox(owner, title, message, kInfoBoxFlags);
}

bool confirmMessageBox(uintptr_t owner, std::string_view title, std::string_view message) {
    return showNativeMessageBox(owner, title, message, kQuestionBoxFlags) == kIdYes;
}

} // namespace morvia::platform
