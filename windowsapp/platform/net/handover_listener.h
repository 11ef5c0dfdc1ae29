// A loopback listening socket made to be handed to a child process, which
// serves on it. The port is the system's pick and stays bound from that
// moment on, first by this process and then by the child: no other program
// can take it in between and receive what the client sends there (the
// sign-in, the session). On Windows the socket is bound for exclusive use
// (SO_EXCLUSIVEADDRUSE), so no later socket can share the port either.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"

namespace morvia::platform {

class HandoverListener {
public:
    // Bound to 127.0.0.1 on a port the system picks, listening. Not
    // inherited by any child unless it is named in
    // ProcessOptions::inheritedSockets. Error: "could not open a local
    // listening socket: <reason>".
    static Result<std::unique_ptr<HandoverListener>> open();

    // Closes this process's copy; a child that was handed the socket keeps
    // serving on its own.
    ~HandoverListener();
    HandoverListener(const HandoverListener&) = delete;
    HandoverListener& operator=(const HandoverListener&) = delete;

    int port() const { return port_; }
    // The descriptor (Linux) or SOCKET (Windows), as the child receives it:
    // the same number, passed to it in the environment.
    intptr_t nativeHandle() const { return handle_; }

private:
    HandoverListener(intptr_t handle, int port) : handle_(handle), port_(port) {}
    intptr_t handle_;
    int port_;
};

} // namespace morvia::platform
