#include "platform/net/handover_listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>


#include "platform/win/win_error.h"

namespace morvia::platform {

namespace {

Error socketError(const char* call, int code) {
    return Error::wrap("could not open a local listening socket", win32Error(call, static_cast<unsigned long>(code)));
}

} // namespace

Result<std::unique_ptr<HandoverListener>> HandoverListener::open() {
    // Counted by Winsock; never undone, as for every other socket here.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return fail(socketError("WSAStartup", started));
    // Overlapped, as sockets a server may register with a completion port
    // must be; not inheritable until a spawn names it.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(socketError("WSASocket", WSAGetLastError()));
    const BOOL exclusive = TRUE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    const char* failed = nullptr;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
        failed = "setsockopt";
    } else if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failed = "bind";
    } else if (listen(s, SOMAXCONN) != 0) {
        failed = "listen";
    } else if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        failed = "getsockname";
    }
    if (failed) {
        Error error = socketError(failed, WSAGetLastError());
        closesocket(s);
        return fail(std::move(error));
    }
    return std::unique_ptr<HandoverListener>(
        new HandoverListener(static_cast<intptr_t>(s), ntohs(address.sin_port)));
}

HandoverListener::~HandoverListener() { closesocket(static_cast<SOCKET>(handle_)); }

} // namespace morvia::platform
