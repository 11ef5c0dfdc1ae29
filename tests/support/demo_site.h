// The bundled demo site started as a real process for integration tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/process.h"
#include "support/test_support.h"

namespace morvia::test {

// Communities live on sub-domains of this name, which resolves to loopback.
inline constexpr const char* kTestBaseDomain = "morvia.localhost";

class DemoSite {
public:
    enum class Scheme { http, https };
    // Starts demo-site/app.py on a free port and waits until it accepts
    // connections. With https, a throwaway CA signs its certificate and
    // SSL_CERT_FILE points at that CA for the rest of the test program.
    explicit DemoSite(Scheme scheme = Scheme::http);
    ~DemoSite();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://www.morvia.localhost:PORT".
    std::string url() const { return url_; }
    std::string logText() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::string url_;
    std::shared_ptr<platform::Process> process_;
    std::shared_ptr<platform::OutputFile> log_;
};

} // namespace morvia::test
