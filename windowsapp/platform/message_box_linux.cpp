#include "platform/message_box.h"

#include <cstdio>
#include <string>

namespace morvia::platform {

// Until the GTK shell provides dialogs: the text goes to standard error and
// no answer is given (0 is never Yes), so nothing is confirmed by accident.
int showNativeMessageBox(uintptr_t, std::string_view title, std::string_view message, uint32_t) {
    if (title.find('\0') != std::string_view::npos || message.find('\0') != std::string_view::npos) return 0;
    std::fprintf(stderr, "%s\n\n%s\n", std::string(title).c_str(), std::string(message).c_str());
    return 0;
}

} // namespace morvia::platform
