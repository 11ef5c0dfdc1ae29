// What the proxy reads and changes of the client's state, and nothing more:
// the community a request belongs to, where the site is, the saved sessions
// it re-attaches and captures, the sign-in it saves or does again, and the
// community choice its chooser pages make. The composition root implements
// it over the state (app/proxy_link.h); a test may put its own in.
//
// Threading: the reads and sessionSeen come from the proxy's I/O threads
// and must not block on a file or the Secret Service; the calls marked
// "worker" run on the proxy's worker for blocking work. Must outlive the
// proxy.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "communities/chooser.h"
#include "communities/tenant.h"

namespace morvia::proxy {

class ProxyState {
public:
    virtual ~ProxyState() = default;

    // The community chosen now (its slug, "" for the main one).
    virtual std::string currentCommunity() const = 0;
    // Whether a community was chosen; without one a hosted client sends
    // every page to the chooser.
    virtual bool communityChosen() const = 0;
    // Where the hosted site is (fixed at start, so a reference stays true
    // for the proxy's life); asked for each request, since without a fixed
    // address it reads the environment on each use.
    virtual const SiteAddress& site() const = 0;

    // The saved session of `community` (trimmed), "" when it has none.
    virtual std::string savedSessionFor(std::string_view community) const = 0;
    // The single Cookie line a request for `community` must carry so that
    // its saved session wins; nothing when the request may stay as it is.
    virtual std::optional<std::string> sessionCookieLine(const std::vector<std::string>& cookieLines,
                                                         std::string_view community) const = 0;
    // An answer carried the session already saved: the client may ask for a
    // presence ping. Only queues work.
    virtual void sessionSeen() = 0;
    // Worker: stores the session an answer for `community` sets (from its
    // Set-Cookie lines) and asks for a presence ping.
    virtual void captureSession(const std::vector<std::string>& setCookieLines, std::string_view community) = 0;
    // Worker: keeps a sign-in the site accepted for `community`.
    virtual Status saveSignIn(std::string_view community, std::string_view identifier, std::string_view password) = 0;
    // Worker: the site is back after a start without it; the saved session
    // is checked and, when refused, signed in again with the stored
    // credentials (`startUpstream` is local mode's site). Ends early once
    // `quitting` (optional) turns true.
    virtual void signInAgain(std::string_view startUpstream, const std::atomic<bool>* quitting) = 0;
    // Worker: the community choice the chooser's pages read and change.
    virtual TenantChoices& choices() = 0;
};

} // namespace morvia::proxy
