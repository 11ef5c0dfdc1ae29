// The proxy's view of the client's state (proxy/proxy_state.h), over the
// shared state: sessions in the settings record (credentials/
// session_cookie.h), the stored sign-in (credentials/credential_store.h),
// the automatic sign-in, the community selection. A session the proxy sees
// asks for a presence ping through `presencePing`, which the composition
// root wires (it must only queue work). Threading as ProxyState says.
#pragma once

#include <functional>

#include "proxy/proxy_state.h"

namespace morvia {

class appController;

class ProxyLink final : public proxy::ProxyState {
public:
    ProxyLink(appController& state, std::function<void()> presencePing)
        : state_(state), presencePing_(std::move(presencePing)) {}

    std::string currentCommunity() const override;
    bool communityChosen() const override;
    const SiteAddress& site() const override;
    std::string savedSessionFor(std::string_view community) const override;
    std::optional<std::string> sessionCookieLine(const std::vector<std::string>& cookieLines,
                                                 std::string_view community) const override;
    void sessionSeen() override;
    void captureSession(const std::vector<std::string>& setCookieLines, std::string_view community) override;
    Status saveSignIn(std::string_view community, std::string_view identifier, std::string_view password) override;
    void signInAgain(std::string_view startUpstream, const std::atomic<bool>* quitting) override;
    TenantChoices& choices() override;

private:
    appController& state_;
    const std::function<void()> presencePing_;
};

} // namespace morvia
