/*
 * Gives Linux a startup call that changes no process state.
 */
#include "platform/process/library_search.h"

namespace morvia::platform {

// An empty Status means success.
Status restrictLibrarySearch() { return {}; }

} // namespace morvia::platform
