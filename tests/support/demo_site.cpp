#include "support/demo_site.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/files.h"
#include "platform/paths.h"
#include "upstream/local_server.h"

namespace morvia::test {

namespace {

bool accepts(int port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

} // namespace

DemoSite::DemoSite(Scheme scheme) {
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
    if (scheme == Scheme::https) {
        // One CA per test program: the client loads its trust store once.
        static TempDir certs;
        static const bool made = [] {
            const std::string cmd = (sourceDir() / "tests" / "fixtures" / "make-test-cert.sh").string() + " " +
                                    certs.path().string() + " " + kTestBaseDomain;
            return std::system(cmd.c_str()) == 0;
        }();
        if (!made) throw std::runtime_error("could not make the test certificate");
        o.environment.push_back("DEMO_TLS_CERT=" + (certs / "server.pem").string());
        o.environment.push_back("DEMO_TLS_KEY=" + (certs / "server.key").string());
        platform::setEnv("SSL_CERT_FILE", (certs / "ca.pem").string());
        url_ = "https://www." + std::string(kTestBaseDomain) + ":" + std::to_string(port_);
    } else {
        url_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    log_ = platform::openAppendFile(dir_ / "demo.log").value();
    o.outputHandle = log_->nativeHandle();
    process_ = platform::startProcess(o).value();
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

DemoSite::~DemoSite() {
    process_->terminate();
    (void)process_->wait();
}

std::string DemoSite::logText() const { return readText(dir_ / "demo.log"); }

} // namespace morvia::test
