// A proxy's sign-in with the signed-in user's own credentials, asking the
// user nothing: "Negotiate" (SPNEGO: Kerberos, or NTLM inside it where the
// platform offers it) and plain "NTLM".
//
// Windows: SSPI's Negotiate and NTLM packages with the credentials of the
// user's logon session (single sign-on in a domain). Linux: GSSAPI's SPNEGO
// mechanism over the user's Kerberos ticket cache (KRB5CCNAME, else the
// default cache: a ticket from kinit, SSSD or the desktop's sign-in); NTLM
// only where a GSSAPI NTLM mechanism (gss-ntlmssp) is installed.
//
// One ProxyNegotiation is one exchange with one proxy over one connection:
// NTLM's challenge belongs to the connection it came on. The service asked
// for is "HTTP/<proxy host>", as browsers ask for it.
//
// Threading: step() may block (a ticket is fetched from the KDC, a domain
// controller is asked), so it never runs on an event loop thread. An object
// is used by one thread at a time; separate objects are independent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform {

enum class ProxyAuthScheme { negotiate, ntlm };

class ProxyNegotiation {
public:
    virtual ~ProxyNegotiation() = default;
    // The token (base64) for the next "Proxy-Authorization: <scheme> ..."
    // given the proxy's last token (base64, "" for the first call).
    // Errors: no credentials of the user's (no Kerberos ticket, say), the
    // service unknown to the KDC, a token that does not decode; the message
    // is the security library's own, after "<scheme>: ".
    virtual Result<std::string> step(std::string_view proxyToken) = 0;
    // Whether the last step finished the exchange on the client's side
    // (the proxy may still refuse it).
    virtual bool complete() const = 0;
};

// Starts an exchange for `proxyHost` (a name, or an address, which Kerberos
// can seldom serve). Errors: the scheme is not available on this platform.
Result<std::unique_ptr<ProxyNegotiation>> startProxyNegotiation(ProxyAuthScheme scheme, const std::string& proxyHost);

// "Negotiate" or "NTLM", as the header spells it.
std::string_view proxyAuthSchemeName(ProxyAuthScheme scheme);

} // namespace morvia::platform
