// Negotiate and NTLM through SSPI with the credentials of the user's logon
// session (no name or password: AcquireCredentialsHandleW with none given),
// the target "HTTP/<proxy host>" as WinHTTP and browsers name it.
#include "platform/net/proxy_negotiate.h"

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>

#include "base/text.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

namespace {

// The token goes into a buffer of the package's largest token size rather
// than one SSPI allocates (ISC_REQ_ALLOCATE_MEMORY): every package takes a
// caller's buffer, and not every implementation allocates one.
constexpr DWORD kContextRequest = ISC_REQ_CONNECTION;

// The system's text for an SSPI status and the status itself: SEC_E_*
// values are what administrators look up, and not every system has text
// for each.
Error sspiError(const std::string& op, SECURITY_STATUS status) {
    const auto code = static_cast<unsigned long>(status);
    return Error(fmt::format("{} (0x{:08X})", win32Error(op, code).message(), code), Error::Kind::generic,
                 static_cast<int>(code));
}

class SspiNegotiation final : public ProxyNegotiation {
public:
    SspiNegotiation(ProxyAuthScheme scheme, CredHandle credentials, std::wstring target, unsigned long maxToken)
        : scheme_(scheme), credentials_(credentials), target_(std::move(target)), maxToken_(maxToken) {}
    ~SspiNegotiation() override {
        if (haveContext_) DeleteSecurityContext(&context_);
        FreeCredentialsHandle(&credentials_);
    }

    Result<std::string> step(std::string_view proxyToken) override {
        const std::string where(proxyAuthSchemeName(scheme_));
        auto input = base64Decode(proxyToken);
        if (!input) return fail(where + ": the proxy's token is not base64");
        SecBuffer inBuffer{static_cast<unsigned long>(input->size()), SECBUFFER_TOKEN, input->data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
        std::string token(maxToken_, '\0');
        SecBuffer outBuffer{maxToken_, SECBUFFER_TOKEN, token.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
        unsigned long attributes = 0;
        TimeStamp expiry{};
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &credentials_, haveContext_ ? &context_ : nullptr, target_.data(), kContextRequest, 0,
            SECURITY_NATIVE_DREP, input->empty() ? nullptr : &inDesc, 0, &context_, &outDesc, &attributes, &expiry);
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_COMPLETE_NEEDED &&
            status != SEC_I_COMPLETE_AND_CONTINUE) {
            return fail(sspiError(where + ": InitializeSecurityContext", status));
        }
        haveContext_ = true;
        if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
            const SECURITY_STATUS completed = CompleteAuthToken(&context_, &outDesc);
            if (completed != SEC_E_OK) {
                return fail(sspiError(where + ": CompleteAuthToken", completed));
            }
        }
        complete_ = status == SEC_E_OK || status == SEC_I_COMPLETE_NEEDED;
        token.resize(std::min<unsigned long>(outBuffer.cbBuffer, maxToken_));
        if (token.empty()) return fail(where + ": the security package gave no token");
        return base64Encode(token);
    }

    bool complete() const override { return complete_; }

private:
    ProxyAuthScheme scheme_;
    CredHandle credentials_;
    CtxtHandle context_{};
    bool haveContext_ = false;
    std::wstring target_;
    unsigned long maxToken_;
    bool complete_ = false;
};

} // namespace

Result<std::unique_ptr<ProxyNegotiation>> startProxyNegotiation(ProxyAuthScheme scheme, const std::string& proxyHost) {
    const std::string where(proxyAuthSchemeName(scheme));
    auto target = toWide("HTTP/" + proxyHost);
    if (!target) return fail(where + ": the proxy's name is not UTF-8");
    std::wstring package = scheme == ProxyAuthScheme::ntlm ? L"NTLM" : L"Negotiate";
    PSecPkgInfoW info = nullptr;
    const SECURITY_STATUS queried = QuerySecurityPackageInfoW(package.data(), &info);
    if (queried != SEC_E_OK) return fail(sspiError(where + ": QuerySecurityPackageInfo", queried));
    const unsigned long maxToken = info->cbMaxToken;
    FreeContextBuffer(info);
    CredHandle credentials{};
    TimeStamp expiry{};
    const SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                             nullptr, nullptr, nullptr, &credentials, &expiry);
    if (status != SEC_E_OK) {
        return fail(sspiError(where + ": AcquireCredentialsHandle", status));
    }
    return std::unique_ptr<ProxyNegotiation>(new SspiNegotiation(scheme, credentials, std::move(*target), maxToken));
}

} // namespace morvia::platform
