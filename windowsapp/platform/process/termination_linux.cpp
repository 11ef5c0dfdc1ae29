#include "platform/process/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace morvia::platform {

namespace {

int wakeWrite = -1; // written once, before the handlers are installed

// Async-signal-safe: one byte into the pipe, nothing else. A full pipe
// already holds a pending request.
void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(wakeWrite, &byte, 1);
    errno = saved;
}

} // namespace

void onTerminationRequest(std::function<void()> handler) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return; // no way to hear requests: the defaults stay
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    wakeWrite = fds[1];
    // A signal handler rather than a blocked mask: libraries (WebKit among
    // them) start threads with signals unblocked, and a blocked-mask wait
    // would then lose the signal to the default action.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Lives as long as the process: it owns the handler and the pipe, and
    // there is no moment at which a request must stop being honoured.
    std::thread([readEnd = fds[0], handler = std::move(handler)] {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(readEnd, &byte, 1);
            if (n == 1) handler();
            else if (n < 0 && errno == EINTR) continue;
            else return;
        }
    }).detach();
}

} // namespace morvia::platform
