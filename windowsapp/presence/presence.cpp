#include "presence/presence.h"

namespace morvia {

void triggerDesktopPresencePing(appController&) {}

} // namespace morvia
