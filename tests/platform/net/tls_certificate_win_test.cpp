// The certificate check after a renegotiation, on certificates made for
// the test. Python's ssl module (the test server) cannot start a
// renegotiation, so the comparison the stream makes is tested here on its
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "platform/net/tls_certificate_win.h"

namespace morvia {
namespace {

// Two self-signed P-256 certificates for test.morvia.invalid, made with
// `openssl req -x509 -newkey ec` for this test: same names, other keys and
// serial numbers.
constexpr char kFirst[] =
    "MIIBkjCCATegAwIBAgIUEjBE+gs0/GgSitZ0ttXinTesEKwwCgYIKoZIzj0EAwIwHjEcMBoGA1UE"
    "AwwTdGVzdC5tb3J2aWEuaW52YWxpZDAeFw0yNjEyMTYwOTE4MzVaFw0zNjEyMTMwOTE4MzVaMB4x"
    "HDAaBgNVBAMME3Rlc3QubW9ydmlhLmludmFsaWQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQx"
    "GtT/fdTkTa48ALDfSm3upBXujR3D7W4iOcVhsiITi2vNWUk3+0cCZoOivDadWmH3H4gZ1wpYg6yr"
    "9srcFY/Mo1MwUTAdBgNVHQ4EFgQUp9W7kMFs4oNT31mmq1OeB/H4HkcwHwYDVR0jBBgwFoAUp9W7"
    "kMFs4oNT31mmq1OeB/H4HkcwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAstts"
    "xQCK8D4j9MLspWfkPkyCZdAq+kq+cZeGp1wnsRkCIQDEq2BerXTHQGcrOLO7H409nuS9SpzAdBpm"
    "nkVMz92lBg==";
constexpr char kOther[] =
    "MIIBkTCCATegAwIBAgIUIVKc85BbgXbMhTzk0C/F/fnwufcwCgYIKoZIzj0EAwIwHjEcMBoGA1UE"
    "AwwTdGVzdC5tb3J2aWEuaW52YWxpZDAeFw0yNjEyMTYwOTE4MzVaFw0zNjEyMTMwOTE4MzVaMB4x"
    "HDAaBgNVBAMME3Rlc3QubW9ydmlhLmludmFsaWQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQJ"
    "x9l4lEjJTQ6cHqLc+Vr50vyNmtcGAacK2zkfZoFieetprHsbj3j3KOkIO5qHKAsxBQRpZLLl5bCr"
    "mg49MjgOo1MwUTAdBgNVHQ4EFgQU1uJuiKd12Hhaqu34Oq+GpiyhawMwHwYDVR0jBBgwFoAU1uJu"
    "iKd12Hhaqu34Oq+GpiyhawMwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAxGhm"
    "xArn59LIV4FqIaMsabBGrYZNGhaKlfDfzEFQ6LgCID52X9sKgXiQzWm5kqPyJXjjdhxSVMvq+V9E"
    "5sNi2dA5";

std::vector<BYTE> decode(const char* base64) {
    DWORD size = 0;
    CryptStringToBinaryA(base64, 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr);
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(base64, 0, CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr)) der.clear();
    return der;
}

struct CertFree {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

Cert parse(const std::vector<BYTE>& der) {
    return Cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
}

// `der` with one byte changed inside the first run of `part` found in it.
std::vector<BYTE> alteredIn(std::vector<BYTE> der, const BYTE* part, DWORD size) {
    const auto at = std::search(der.begin(), der.end(), part, part + size);
    if (at != der.end() && size > 8) at[size / 2] ^= 0x01;
    return der;
}

TEST(TlsCertificate, ARenegotiatedCertificateMustBeTheSameEncoding) {
    const std::vector<BYTE> der = decode(kFirst);
    const Cert first = parse(der);
    ASSERT_TRUE(first);
    const CERT_INFO& info = *first->pCertInfo;

    struct Case {
        const char* name;
        std::vector<BYTE> der;
        bool sameIssuerAndSerial; // what CertCompareCertificate alone looks at
        bool same;
    };
    const Case cases[] = {
        {"the same bytes, parsed again", der, true, true},
        {"another key under the same issuer and serial",
         alteredIn(der, info.SubjectPublicKeyInfo.PublicKey.pbData, info.SubjectPublicKeyInfo.PublicKey.cbData), true,
         false},
        {"another signature under the same issuer and serial", alteredIn(der, der.data() + der.size() - 16, 16), true,
         false},
        {"another certificate for the same name", decode(kOther), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.der, std::vector<BYTE>()) << "the case was not built";
        const Cert now = parse(c.der);
        ASSERT_TRUE(now) << "the certificate does not parse";
        EXPECT_EQ(c.der != der, !c.same) << "the case changes what it says it changes";
        EXPECT_EQ(bool(CertCompareCertificate(X509_ASN_ENCODING, first->pCertInfo, now->pCertInfo)),
                  c.sameIssuerAndSerial);
        EXPECT_EQ(platform::sameCertificate(first.get(), now.get()), c.same);
    }
    EXPECT_FALSE(platform::sameCertificate(first.get(), nullptr));
    EXPECT_FALSE(platform::sameCertificate(nullptr, first.get()));
}

} // namespace
} // namespace morvia
