// The real loopback proxy, in process, fed raw bytes over real loopback
// connections. Started once per process (local mode, settings in a
// temporary folder) in front of a small upstream stand-in on its own thread.
//
// Input: the first byte chooses how the rest is sent (its value modulo 4):
//   0  as it is (the proxy's own checks: Host, access cookie, parser);
//   1  the rest's first line is the request line, followed by a Host header
//      naming the proxy and the access cookie, then the rest of the input
//      (more headers, a body, further requests);
//   2  "GET " + the first line + " HTTP/1.1" with Host and access cookie,
//      then the rest (the target picks the stand-in's answer, see below);
//   3  "POST /login HTTP/1.1" with Host and access cookie, then the rest
//      (the sign-in capture path).
// After the bytes the client half-closes and reads until the proxy closes
// (or a short time passes). Then a normal request on a fresh connection must
// still be answered: no input may crash, abort or wedge the proxy.
//
// The stand-in answers each connection once and closes it. Its answer
// depends on words in the request target: "html" (a page that gets the
// desktop markup), "redirect" (a Location on the upstream, rewritten by the
// proxy), "cookie" (a session Set-Cookie, which the client saves), "chunked",
// "close" (a body ended by the close), "upgrade" (101), else plain text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "app/client.h"
#include "platform/files/paths.h"
#include "proxy/desktop_proxy.h"
#include "state/controller.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvia::fuzz::printable;

// Everything here lives until the process ends; the proxy's threads may
// still run while exit handlers do, so nothing they use is ever destroyed.
struct World {
    fs::path home;
    morvia::DesktopClient* client = nullptr;
    morvia::appController* controller = nullptr;
    morvia::proxy::DesktopProxyHandle proxy;
    uint16_t proxyPort = 0;
    uint16_t upstreamPort = 0;
};
World* world = nullptr;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

void setTimeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINTR) {
        // The connection goes on being made; wait for its outcome.
        pollfd p{fd, POLLOUT, 0};
        while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    if (rc != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// libFuzzer's timeout timer (SIGALRM) interrupts blocking calls now and
// then; those calls are simply made again.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Waits until `fd` is readable or `deadline`; false on time-out or error.
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

ssize_t recvSome(int fd, char* buf, size_t size) {
    for (;;) {
        const ssize_t n = recv(fd, buf, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Reads until the peer closes, an error, `limit` bytes, or `deadline`.
// `ending` (if given) says which of these ended it.
std::string readUntilClose(int fd, Clock::time_point deadline, std::string* ending = nullptr,
                           size_t limit = 1 << 20) {
    std::string out;
    std::string why = "limit";
    char buf[16384];
    while (out.size() < limit) {
        if (!waitReadable(fd, deadline)) {
            why = "time";
            break;
        }
        const ssize_t n = recvSome(fd, buf, sizeof buf);
        if (n <= 0) {
            why = n == 0 ? "closed" : std::string("error: ") + std::strerror(errno);
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    if (ending) *ending = why;
    return out;
}

// --- the upstream stand-in ----------------------------------------------

std::string upstreamAnswer(std::string_view head) {
    const std::string_view firstLine = head.substr(0, head.find("\r\n"));
    const auto has = [&](std::string_view word) { return firstLine.find(word) != std::string_view::npos; };
    const std::string self = "http://127.0.0.1:" + std::to_string(world->upstreamPort);
    if (has("html")) {
        const std::string page = "<!doctype html><html><head><title>Fuzz</title></head><body><p>page</p></body></html>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    }
    if (has("redirect")) {
        return "HTTP/1.1 302 Found\r\nLocation: " + self +
               "/next?a=1#top\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (has("cookie")) {
        return "HTTP/1.1 200 OK\r\nSet-Cookie: halvorind_session=fuzz-session; Path=/; HttpOnly\r\n"
               "Set-Cookie: other=1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    }
    if (has("chunked")) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "7\r\n<html>\r\n8\r\n</html>\n\r\n0\r\n\r\n";
    }
    if (has("close")) return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil the end";
    if (has("upgrade")) {
        return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhello";
    }
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
}

// One connection at a time: read the request head (a short wait at most),
// answer, then read what else comes for a moment so the close is orderly.
void serveUpstream(int listener) {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        const auto deadline = Clock::now() + 250ms;
        char buf[8192];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 256 * 1024) {
            if (!waitReadable(fd, deadline)) break;
            const ssize_t n = recvSome(fd, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        sendAll(fd, upstreamAnswer(head));
        shutdown(fd, SHUT_WR);
        readUntilClose(fd, Clock::now() + 50ms);
        close(fd);
    }
}

uint16_t startUpstream() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("upstream listener");
    }
    std::thread(serveUpstream, fd).detach(); // serves until the process ends
    return ntohs(addr.sin_port);
}

// --- the proxy -------------------------------------------------------------

std::string authHeaders() {
    return "Host: " + world->proxy.address + "\r\nCookie: " + world->proxy.accessCookie + "\r\n";
}

std::string requestBytes(std::string_view input) {
    if (input.empty()) return {};
    const unsigned mode = static_cast<unsigned char>(input[0]) % 4;
    input.remove_prefix(1);
    if (mode == 0) return std::string(input);
    if (mode == 3) return "POST /login HTTP/1.1\r\n" + authHeaders() + std::string(input);

    const size_t nl = input.find('\n');
    std::string_view first = input.substr(0, nl);
    if (first.ends_with('\r')) first.remove_suffix(1);
    const std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (mode == 1) return std::string(first) + "\r\n" + authHeaders() + std::string(rest);
    return "GET " + std::string(first) + " HTTP/1.1\r\n" + authHeaders() + std::string(rest);
}

// A well-formed request on a fresh connection; the status line of the
// answer, else what went wrong.
std::string probe() {
    const auto start = Clock::now();
    const int fd = connectLoopback(world->proxyPort);
    if (fd < 0) return std::string("connect failed: ") + std::strerror(errno);
    const std::string req = "GET /probe HTTP/1.1\r\n" + authHeaders() + "Connection: close\r\n\r\n";
    std::string answer, ending = "send failed";
    if (sendAll(fd, req)) answer = readUntilClose(fd, start + 10s, &ending);
    close(fd);
    if (answer.starts_with("HTTP/1.1 200")) return answer.substr(0, answer.find("\r\n"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return printable(answer.substr(0, 300)) + " (ended by " + ending + " after " + std::to_string(ms) + " ms)";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world = new World();
    std::string tmpl = (fs::temp_directory_path() / "morvia-fuzz-proxy-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp");
    world->home = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(world->home, ec);
    });
    setenv("XDG_CONFIG_HOME", world->home.c_str(), 1);
    setenv("PELLMAR_DESKTOP_LOCAL_SERVER", "1", 1);
    unsetenv("MORVIA_TENANT_BASE_DOMAIN");
    // A sign-in the capture path saves must fail at once instead of waiting
    // for a session bus (there is none while fuzzing).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvia-fuzz-bus", 1);

    world->upstreamPort = startUpstream();
    world->client = new morvia::DesktopClient();
    world->controller = &world->client->state;
    if (auto st = world->controller->loadSettings(); !st) {
        std::fprintf(stderr, "settings: %s\n", st.error().message().c_str());
        std::abort();
    }
    auto proxy =
        morvia::proxy::startDesktopProxy(world->client->proxyLink, "http://127.0.0.1:" + std::to_string(world->upstreamPort));
    if (!proxy) {
        std::fprintf(stderr, "%s\n", proxy.error().message().c_str());
        std::abort();
    }
    world->proxy = *proxy;
    world->proxyPort = static_cast<uint16_t>(std::stoi(world->proxy.address.substr(world->proxy.address.rfind(':') + 1)));
    world->controller->setProxyURL(world->proxy.url);
    world->controller->setProxyAccessCookie(world->proxy.accessCookie);
    const std::string first = probe();
    if (!first.starts_with("HTTP/1.1 200")) {
        std::fprintf(stderr, "the proxy does not answer a plain request: %s\n", printable(first).c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes = requestBytes(morvia::fuzz::asText(data, size));
    const int fd = connectLoopback(world->proxyPort);
    FUZZ_CHECK(fd >= 0, std::string("the proxy refused a connection"));
    setTimeout(fd, SO_SNDTIMEO, 500ms);
    sendAll(fd, bytes);
    shutdown(fd, SHUT_WR);
    const std::string answer = readUntilClose(fd, Clock::now() + 1s);
    close(fd);
    // For writing seeds: MORVIA_FUZZ_VERBOSE=1 shows what each input got.
    static const bool verbose = std::getenv("MORVIA_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "answer: %s\n", printable(answer.substr(0, 300)).c_str());

    const std::string status = probe();
    FUZZ_CHECK(status.starts_with("HTTP/1.1 200"),
               "after sending: " + printable(bytes.substr(0, 600)) + "\na plain request got: " + printable(status));
    return 0;
}
