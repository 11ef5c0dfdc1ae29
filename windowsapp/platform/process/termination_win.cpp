#include "platform/process/termination.h"

#include <windows.h>

namespace morvia::platform {

namespace {

std::function<void()>* requestHandler = nullptr; // written once, before registration

BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Runs on a thread the system creates for the event.
        (*requestHandler)();
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void onTerminationRequest(std::function<void()> handler) {
    requestHandler = new std::function<void()>(std::move(handler)); // for the whole process
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

} // namespace morvia::platform
