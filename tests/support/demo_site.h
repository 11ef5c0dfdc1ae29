// The bundled demo site started as a real process for integration tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/process/process.h"
#include "support/test_support.h"

namespace morvia::test {

// Communities live on sub-domains of this name, which resolves to loopback.
inline constexpr const char* kTestBaseDomain = "morvia.localhost";

class DemoSite {
public:
    enum class Scheme { http, https };
    // Under Wine the tests that do not ask for a scheme run over TLS too:
    // the site the Windows client talks to is https only, and Schannel is
    // what the Windows build adds.
#ifdef _WIN32
    static constexpr Scheme kDefaultScheme = Scheme::https;
#else
    static constexpr Scheme kDefaultScheme = Scheme::http;
#endif

    // Starts demo-site/app.py on a free port and waits until it accepts
    // connections. With https, a throwaway CA signs its certificate and the
    // client trusts that CA for the rest of the test program.
    //
    // Natively the test starts Python itself. Under Wine no Linux program
    // can be started: scripts/run-windows-tests runs
    // tests/fixtures/demo_site_launcher.py, which starts a fresh site for
    // each DemoSite and stops it when the DemoSite goes, and passes the CA it
    // signs with in MORVIA_TLS_TEST_CA. Throws when the site cannot start.
    // With `updates`, the site serves that folder's files at
    // /desktop/updates/ (DEMO_UPDATES_DIR).
    explicit DemoSite(Scheme scheme = kDefaultScheme, const std::filesystem::path& updates = {});
    ~DemoSite();
    DemoSite(const DemoSite&) = delete;
    DemoSite& operator=(const DemoSite&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://www.morvia.localhost:PORT".
    std::string url() const { return url_; }
    // The URL's host and port, as a Host header names them.
    std::string authority() const { return url_.substr(url_.find("//") + 2); }
    std::string logText() const;

private:
    struct Launched;
    int port_ = 0;
    std::string url_;
    std::filesystem::path log_;
    std::unique_ptr<TempDir> dir_;                 // natively: holds the log
    std::shared_ptr<platform::Process> process_;  // natively
    std::shared_ptr<platform::OutputFile> logFile_;
    std::unique_ptr<Launched> launched_;           // under Wine: the launcher's connection
};

} // namespace morvia::test
