#include "support/trusted_ca.h"

#include <vector>

#include "platform/files/paths.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace morvia::test {

#ifdef _WIN32

TrustedTestCa::TrustedTestCa(const std::filesystem::path& caPem) {
    const std::string pem = readText(caPem);
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             nullptr, &size, nullptr, nullptr)) {
        error_ = "cannot decode " + caPem.string();
        return;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr)) {
        error_ = "cannot decode " + caPem.string();
        return;
    }
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    store_ = root;
    PCCERT_CONTEXT added = nullptr;
    if (!root || !CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        error_ = "cannot add the test CA to the CurrentUser Root store: error " + std::to_string(GetLastError());
        return;
    }
    added_ = added;
    // Wine's registry-backed stores keep changes in memory until committed;
    // the chain engine reads the registry.
    if (!CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
        error_ = "cannot commit the CurrentUser Root store: error " + std::to_string(GetLastError());
    }
}

TrustedTestCa::~TrustedTestCa() {
    if (added_) CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(added_)); // frees the context too
    if (store_) {
        CertControlStore(static_cast<HCERTSTORE>(store_), 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertCloseStore(static_cast<HCERTSTORE>(store_), 0);
    }
}

#else

TrustedTestCa::TrustedTestCa(const std::filesystem::path& caPem) {
    if (!std::filesystem::exists(caPem)) error_ = caPem.string() + " does not exist";
    else platform::setEnv("SSL_CERT_FILE", caPem.string());
}

// The client's TLS context keeps what it loaded; nothing to undo.
TrustedTestCa::~TrustedTestCa() = default;

#endif

} // namespace morvia::test
