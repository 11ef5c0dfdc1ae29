// Process entry only: the arguments after the program name go to the
// start-up sequence; the exit code is its outcome.
#include <fmt/format.h>

#include "app/startup.h"
#include "platform/process/library_search.h"
#include "platform/window/message_box.h"

int main(int argc, char** argv) {
    // Before anything else can load a library by name.
    if (const morvia::Status restricted = morvia::platform::restrictLibrarySearch(); !restricted) {
        morvia::platform::showInfoMessageBox(0, "Morvia failed to start",
                                             fmt::format("Morvia Community could not start.\n\n{}", restricted.error()));
        return 1;
    }
    return morvia::processMain(argc, argv);
}
