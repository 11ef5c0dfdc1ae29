#include "platform/tray.h"

namespace morvia::platform {

// The Shell_NotifyIconW tray arrives with the Windows shell; until then this
// build says so.
Result<std::shared_ptr<Tray>> startTray(TrayHandlers) {
    return fail("the notification-area icon is not available in this build");
}

} // namespace morvia::platform
