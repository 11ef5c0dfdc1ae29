#include "support/demo_site.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "support/trusted_ca.h"
#include "upstream/local_server.h"

namespace morvia::test {

namespace asio = boost::asio;

namespace {

std::string urlFor(DemoSite::Scheme scheme, int port) {
    return scheme == DemoSite::Scheme::https
               ? "https://www." + std::string(kTestBaseDomain) + ":" + std::to_string(port)
               : "http://127.0.0.1:" + std::to_string(port);
}

} // namespace

// The connection to the launcher; closing it stops the site.
struct DemoSite::Launched {
    asio::io_context ioc;
    asio::ip::tcp::socket socket{ioc};
};

#ifdef _WIN32

namespace {

// One CA for the whole program, trusted until it exits: the client's TLS
// stream reads the store at each handshake, but nothing is gained by adding
// and removing it per test.
void trustLauncherCa() {
    static const std::string error = [] {
        const std::string ca = platform::getEnv("MORVIA_TLS_TEST_CA");
        if (ca.empty()) return std::string("MORVIA_TLS_TEST_CA is not set");
        static TrustedTestCa trusted(platform::pathFromUtf8(ca));
        return trusted.error();
    }();
    if (!error.empty()) throw std::runtime_error("cannot trust the demo site's CA: " + error);
}

} // namespace

// The Linux name of a path under Wine, for the launcher (a Linux program).
static std::string unixPathOf(const std::filesystem::path& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    static const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) throw std::runtime_error("not under Wine: no wine_get_unix_file_name");
    char* name = convert(path.c_str());
    if (!name) throw std::runtime_error("no Linux name for " + platform::pathToUtf8(path));
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

DemoSite::DemoSite(Scheme scheme, const std::filesystem::path& updates) : launched_(std::make_unique<Launched>()) {
    const std::string launcher = platform::getEnv("MORVIA_DEMO_SITE_LAUNCHER");
    if (launcher.empty()) {
        throw std::runtime_error("MORVIA_DEMO_SITE_LAUNCHER is not set: run through scripts/run-windows-tests, "
                                 "which starts tests/fixtures/demo_site_launcher.py");
    }
    if (scheme == Scheme::https) trustLauncherCa();
    auto& s = launched_->socket;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(launcher))});
    std::string request = scheme == Scheme::https ? "https" : "http";
    if (!updates.empty()) request += " " + unixPathOf(updates);
    asio::write(s, asio::buffer(request + "\n"));
    asio::streambuf in;
    const size_t n = asio::read_until(s, in, '\n');
    const std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n - 1);
    const size_t space = line.find(' ');
    if (line.starts_with("error") || space == std::string::npos) {
        throw std::runtime_error("the demo site launcher answered: " + line);
    }
    port_ = std::stoi(line.substr(0, space));
    // A Linux path; Wine shows the Linux root as drive Z:.
    log_ = platform::pathFromUtf8("Z:" + line.substr(space + 1));
    url_ = urlFor(scheme, port_);
}

DemoSite::~DemoSite() {
    boost::system::error_code ec;
    launched_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    launched_->socket.close(ec);
}

#else

namespace {

bool accepts(int port) {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

} // namespace

DemoSite::DemoSite(Scheme scheme, const std::filesystem::path& updates) : dir_(std::make_unique<TempDir>()) {
    port_ = pickPort().value();
    platform::ProcessOptions o;
    o.program = findPythonExecutable({}).value().executable;
    o.args = {(sourceDir() / "demo-site" / "app.py").string()};
    o.workingDirectory = sourceDir() / "demo-site";
    o.environment = platform::environmentEntries();
    o.environment.push_back("PELLMAR_HOST=127.0.0.1");
    o.environment.push_back("PELLMAR_PORT=" + std::to_string(port_));
    o.environment.push_back(std::string("MORVIA_TENANT_BASE_DOMAIN=") + kTestBaseDomain);
    o.environment.push_back("PYTHONDONTWRITEBYTECODE=1");
    if (!updates.empty()) o.environment.push_back("DEMO_UPDATES_DIR=" + updates.string());
    if (scheme == Scheme::https) {
        // One CA per test program: the client loads its trust store once.
        static TempDir certs;
        static const std::string error = [] {
            const std::string cmd = (sourceDir() / "tests" / "fixtures" / "make-test-cert.sh").string() + " " +
                                    certs.path().string() + " " + kTestBaseDomain;
            if (std::system(cmd.c_str()) != 0) return std::string("could not make the test certificate");
            static TrustedTestCa trusted(certs / "ca.pem");
            return trusted.error();
        }();
        if (!error.empty()) throw std::runtime_error(error);
        o.environment.push_back("DEMO_TLS_CERT=" + (certs / "server.pem").string());
        o.environment.push_back("DEMO_TLS_KEY=" + (certs / "server.key").string());
    }
    url_ = urlFor(scheme, port_);
    log_ = *dir_ / "demo.log";
    logFile_ = platform::openAppendFile(log_).value();
    o.outputHandle = logFile_->nativeHandle();
    process_ = platform::startProcess(o).value();
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

DemoSite::~DemoSite() {
    process_->terminate();
    (void)process_->wait();
}

#endif

std::string DemoSite::logText() const { return readText(log_); }

} // namespace morvia::test
