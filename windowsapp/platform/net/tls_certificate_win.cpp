#include "platform/net/tls_certificate_win.h"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/win/win_error.h"

namespace morvia::platform {

namespace {

struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};

// The most telling reason among the chain's trust errors.
std::string trustProblem(DWORD status) {
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
    if (status & CERT_TRUST_IS_REVOKED) return "certificate has been revoked";
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature is invalid";
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return "certificate signed by unknown authority";
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN) {
        return "certificate signed by unknown authority (no chain to a trusted root)";
    }
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "certificate is not valid for server authentication";
    return fmt::format("certificate chain is not trusted (trust status 0x{:08x})", status);
}

std::string policyProblem(DWORD error) {
    switch (static_cast<HRESULT>(error)) {
    case CERT_E_CN_NO_MATCH:
        return "certificate is not valid for this host name";
    case CERT_E_EXPIRED:
        return "certificate has expired or is not yet valid";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
        return "certificate signed by unknown authority";
    case CERT_E_WRONG_USAGE:
        return "certificate is not valid for server authentication";
    case CRYPT_E_REVOKED:
        return "certificate has been revoked";
    default:
        return win32Error("", error).message();
    }
}

} // namespace

std::optional<std::string> certificateProblem(PCCERT_CONTEXT certificate, const std::wstring& host) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;

    // The default chain engine is the current user's: its stores include the
    // machine's. The certificate's own store holds what the server sent.
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &para, 0, nullptr, &raw)) {
        return win32Error("could not build the certificate chain", GetLastError()).message();
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(raw);

    // Checked before the policy: Wine's policy call passes a chain that ends
    // at an unknown CA when the server sent only its own certificate.
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return trustProblem(chain->TrustStatus.dwErrorStatus);

    std::wstring name = host;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        return win32Error("could not check the certificate chain", GetLastError()).message();
    }
    if (status.dwError != 0) return policyProblem(status.dwError);
    return std::nullopt;
}

bool sameCertificate(PCCERT_CONTEXT first, PCCERT_CONTEXT now) {
    if (!first || !now || !first->pbCertEncoded || !now->pbCertEncoded) return false;
    return first->cbCertEncoded == now->cbCertEncoded &&
           std::memcmp(first->pbCertEncoded, now->pbCertEncoded, first->cbCertEncoded) == 0;
}

} // namespace morvia::platform
