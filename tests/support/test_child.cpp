// Child program for the process and local-server tests. Its behaviour is
// chosen by MORVIA_CHILD_MODE:
//   print  - prints its arguments, working directory, selected variables and
//            how many bytes its standard input held; exits with MORVIA_CHILD_EXIT
//   exit   - sleeps 300 ms, then exits with MORVIA_CHILD_EXIT
//   serve  - answers every HTTP request on PELLMAR_HOST:PELLMAR_PORT with
//            status MORVIA_CHILD_STATUS, until it is killed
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
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/process/process.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

int serve() {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(
        ioc, {asio::ip::make_address(env("PELLMAR_HOST", "127.0.0.1")),
              static_cast<unsigned short>(std::stoi(env("PELLMAR_PORT", "0")))});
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
    if (mode == "exit") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs("to-stderr\n", stderr);
    return code;
}
