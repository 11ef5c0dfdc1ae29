#include "platform/net/handover_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace morvia::platform {

namespace {

Error socketError(const char* call) {
    return Error::wrap("could not open a local listening socket", Error::fromErrno(call, errno));
}

} // namespace

Result<std::unique_ptr<HandoverListener>> HandoverListener::open() {
    // Close-on-exec: only a spawn that names it passes it on.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(socketError("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Error error = socketError("bind");
        ::close(fd);
        return fail(std::move(error));
    }
    return std::unique_ptr<HandoverListener>(new HandoverListener(fd, ntohs(address.sin_port)));
}

HandoverListener::~HandoverListener() { ::close(static_cast<int>(handle_)); }

} // namespace morvia::platform
