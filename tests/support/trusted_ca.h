// Makes the TLS stack trust a throwaway test CA for as long as the object
// lives: natively through SSL_CERT_FILE (read when the client first builds
// its TLS context), on Windows by adding the CA to the CurrentUser Root store
// and removing it again. Under Wine that add happens without a prompt; on a
// real Windows machine it asks the user, so the test programs are meant for
// Wine.
#pragma once

#include <filesystem>
#include <string>

namespace morvia::test {

class TrustedTestCa {
public:
    explicit TrustedTestCa(const std::filesystem::path& caPem);
    ~TrustedTestCa();
    TrustedTestCa(const TrustedTestCa&) = delete;
    TrustedTestCa& operator=(const TrustedTestCa&) = delete;

    // Empty when the CA is trusted; otherwise why not.
    const std::string& error() const { return error_; }

private:
    std::string error_;
    const void* added_ = nullptr; // Windows: the certificate context in the store
    void* store_ = nullptr;       // Windows: the CurrentUser Root store
};

} // namespace morvia::test
