// Child program for the process and local-server tests. Its behaviour is
// chosen by MORVIA_CHILD_MODE:
//   print  - prints its arguments, working directory, selected variables and
//            how many bytes its standard input held, and, given
//            MORVIA_CHILD_HANDLE (a handle or descriptor number), the file
//            that number names in this process ("held=<path>", or
//            "held=<nothing>"); exits with MORVIA_CHILD_EXIT
//   exit   - sleeps 300 ms, then exits with MORVIA_CHILD_EXIT
//   record - writes its command line to the file MORVIA_CHILD_RECORD (on
//            Windows exactly as the system hands it over, program included;
//            elsewhere its arguments, one a line), then exits with
//            MORVIA_CHILD_EXIT
//   linger - sleeps a minute (long enough for any test to look at it, short
//            enough that one left behind by a failed test goes by itself)
//   parent - stands in for the client: starts two copies of itself in
//            linger mode through platform::startProcess, one ending with
//            its parent and one not, prints "tied=<pid>" and "free=<pid>"
//            lines, then lingers until it is killed
//   serve  - answers every HTTP request with status MORVIA_CHILD_STATUS,
//            until it is killed: on the listening socket PELLMAR_LISTEN_FD
//            when it is handed one, else (or with MORVIA_CHILD_BIND=own, as
//            a server that ignores the handed socket) on a socket it binds
//            to PELLMAR_HOST:PELLMAR_PORT itself, sharing the address
//            where the system lets it
//   webview - creates a web view as the client does and prints "created"
//            (exit 0) or "refused: <error>" (exit 1): which runtime a
//            fresh process finds from where it is
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/webview/webview.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

int serve() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    const std::string handed = env("PELLMAR_LISTEN_FD");
    if (!handed.empty() && env("MORVIA_CHILD_BIND") != "own") {
        acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(std::stoll(handed)), ec);
    } else {
        const tcp::endpoint at(asio::ip::make_address(env("PELLMAR_HOST", "127.0.0.1")),
                               static_cast<unsigned short>(std::stoi(env("PELLMAR_PORT", "0"))));
        acceptor.open(at.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::fprintf(stderr, "cannot listen: %s\n", ec.message().c_str());
        return 3;
    }
    const std::string status = env("MORVIA_CHILD_STATUS", "200");
    for (;;) {
        asio::ip::tcp::socket socket(ioc);
        acceptor.accept(socket);
        boost::system::error_code ec;
        asio::streambuf buf;
        asio::read_until(socket, buf, "\r\n\r\n", ec);
        const std::string reply = "HTTP/1.1 " + status + " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(reply), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
}

int startLingering(bool endWithParent) {
    morvia::platform::ProcessOptions o;
    auto self = morvia::platform::executablePath();
    if (!self) {
        std::fprintf(stderr, "no executable path: %s\n", self.error().message().c_str());
        return -1;
    }
    o.program = *self;
    // The inherited MORVIA_CHILD_MODE=parent must go: a child that read it
    // would start two more of itself, without end.
    for (const auto& entry : morvia::platform::environmentEntries()) {
        if (!entry.starts_with("MORVIA_CHILD_MODE=")) o.environment.push_back(entry);
    }
    o.environment.push_back("MORVIA_CHILD_MODE=linger");
    o.hideWindow = true;
    o.creationFlags = 0x08000008; // as the local server: no window, detached
    o.endWithClient = endWithParent;
    auto child = morvia::platform::startProcess(o);
    if (!child) {
        std::fprintf(stderr, "start failed: %s\n", child.error().message().c_str());
        return -1;
    }
    return static_cast<int>((*child)->pid());
}

// The file open under handle or descriptor `number` in this process.
std::string heldFile(const std::string& number) {
    const auto value = std::strtoull(number.c_str(), nullptr, 10);
#ifdef _WIN32
    wchar_t path[1024];
    const DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), path, 1024,
                                              FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 1024) return "<nothing>";
    return std::filesystem::path(path).filename().string();
#else
    char path[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(value)).c_str(), path, sizeof path - 1);
    if (n <= 0) return "<nothing>";
    return std::filesystem::path(std::string(path, static_cast<size_t>(n))).filename().string();
#endif
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Plain "\n" line ends, so the output reads the same on both platforms.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::string mode = env("MORVIA_CHILD_MODE", "print");
    const int code = std::atoi(env("MORVIA_CHILD_EXIT", "0").c_str());
    if (mode == "serve") return serve();
    if (mode == "webview") {
        auto view = morvia::platform::createWebView({});
        if (!view) {
            std::printf("refused: %s\n", view.error().message().c_str());
            return 1;
        }
        (*view)->destroy();
        std::printf("created\n");
        return 0;
    }
    if (mode == "linger" || mode == "parent") {
        if (mode == "parent") {
            const int tied = startLingering(true);
            const int untied = startLingering(false);
            std::printf("tied=%d\nfree=%d\n", tied, untied);
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return code;
    }
    if (mode == "exit") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return code;
    }
    if (mode == "record") {
#ifdef _WIN32
        const std::wstring wide = GetCommandLineW();
        std::string line(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()),
                                                                 nullptr, 0, nullptr, nullptr)),
                         '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), line.data(),
                            static_cast<int>(line.size()), nullptr, nullptr);
#else
        std::string line;
        for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + "\n";
#endif
        std::FILE* f = std::fopen(env("MORVIA_CHILD_RECORD").c_str(), "wb");
        if (!f) return 99;
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
        return code;
    }
    std::string out;
    for (const auto& arg : morvia::platform::processArguments(argc, argv)) out += "arg=" + arg + "\n";
    out += "cwd=" + std::filesystem::current_path().filename().string() + "\n";
    for (const char* name : {"PELLMAR_HOST", "PELLMAR_PORT", "PYTHONHOME", "MORVIA_CHILD_PROBE"}) {
        out += std::string(name) + "=" + env(name, "<unset>") + "\n";
    }
    size_t stdinBytes = 0;
    while (std::getchar() != EOF) ++stdinBytes;
    out += "stdin=" + std::to_string(stdinBytes) + "\n";
    if (const std::string handle = env("MORVIA_CHILD_HANDLE", ""); !handle.empty()) {
        out += "held=" + heldFile(handle) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs("to-stderr\n", stderr);
    return code;
}
