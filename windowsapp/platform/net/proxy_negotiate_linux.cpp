// Negotiate through GSSAPI (MIT Kerberos' libgssapi_krb5): the SPNEGO
// mechanism, the default credentials (the user's ticket cache) and the
// host-based service "HTTP@<proxy host>". The library reads its settings
// (KRB5_CONFIG, KRB5CCNAME) at each call, so a ticket got after the client
// started is used from the next exchange on.
#include "platform/net/proxy_negotiate.h"

#include <gssapi/gssapi.h>

#include "base/text.h"

namespace morvia::platform {

namespace {

// SPNEGO, 1.3.6.1.5.5.2: what "Negotiate" carries on the wire.
gss_OID_desc kSpnego{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
// The NTLMSSP mechanism of gss-ntlmssp, 1.3.6.1.4.1.311.2.2.10.
gss_OID_desc kNtlm{10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// The library's words for a status, major then minor, joined by ": ".
std::string statusText(OM_uint32 major, OM_uint32 minor, gss_OID mechanism) {
    std::string out;
    auto append = [&out](OM_uint32 code, int type, gss_OID mech) {
        OM_uint32 context = 0;
        do {
            OM_uint32 ignored = 0;
            gss_buffer_desc text{};
            if (gss_display_status(&ignored, code, type, mech, &context, &text) != GSS_S_COMPLETE) break;
            // Some mechanisms count a terminating NUL in the length.
            std::string_view part(static_cast<const char*>(text.value), text.length);
            while (!part.empty() && part.back() == '\0') part.remove_suffix(1);
            if (!part.empty() && out.find(part) == std::string::npos) out += (out.empty() ? "" : ": ") + std::string(part);
            gss_release_buffer(&ignored, &text);
        } while (context != 0);
    };
    append(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (minor != 0) append(minor, GSS_C_MECH_CODE, mechanism);
    return out;
}

class GssNegotiation final : public ProxyNegotiation {
public:
    GssNegotiation(ProxyAuthScheme scheme, gss_name_t target) : scheme_(scheme), target_(target) {}
    ~GssNegotiation() override {
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        gss_release_name(&minor, &target_);
    }

    Result<std::string> step(std::string_view proxyToken) override {
        const std::string where(proxyAuthSchemeName(scheme_));
        auto input = base64Decode(proxyToken);
        if (!input) return fail(where + ": the proxy's token is not base64");
        gss_buffer_desc in{input->size(), input->data()};
        gss_buffer_desc out{};
        OM_uint32 minor = 0;
        gss_OID mechanism = scheme_ == ProxyAuthScheme::ntlm ? &kNtlm : &kSpnego;
        // No mutual authentication: the answer to CONNECT carries no token
        // back, and the tunnel's TLS authenticates the site itself.
        const OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context_, target_, mechanism,
                                                     0, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                                                     input->empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out,
                                                     nullptr, nullptr);
        std::string token(static_cast<const char*>(out.value), out.length);
        OM_uint32 ignored = 0;
        gss_release_buffer(&ignored, &out);
        if (GSS_ERROR(major)) {
            // The common case in words a user can act on; SPNEGO's own text
            // only says it found no mechanism.
            const std::string hint = GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED ? "no Kerberos ticket (kinit, or the "
                                                                                 "desktop's domain sign-in, gives one): "
                                                                               : "";
            return fail(where + ": " + hint + statusText(major, minor, mechanism));
        }
        complete_ = major == GSS_S_COMPLETE;
        if (token.empty()) return fail(where + ": the security library gave no token");
        return base64Encode(token);
    }

    bool complete() const override { return complete_; }

private:
    ProxyAuthScheme scheme_;
    gss_name_t target_;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    bool complete_ = false;
};

} // namespace

Result<std::unique_ptr<ProxyNegotiation>> startProxyNegotiation(ProxyAuthScheme scheme, const std::string& proxyHost) {
    std::string service = "HTTP@" + proxyHost;
    gss_buffer_desc name{service.size(), service.data()};
    gss_name_t target = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &target);
    if (GSS_ERROR(major)) {
        return fail(std::string(proxyAuthSchemeName(scheme)) + ": " + statusText(major, minor, GSS_C_NO_OID));
    }
    return std::unique_ptr<ProxyNegotiation>(new GssNegotiation(scheme, target));
}

} // namespace morvia::platform
