#include "shell/links.h"

#include "base/text.h"
#include "communities/tenant.h"
#include "core/log.h"
#include "net/url.h"
#include "platform/system/external.h"
#include "platform/webview/webview.h"
#include "shell/shell_window.h"
#include "state/controller.h"

namespace morvia {

namespace {

bool sameOrigin(const net::ParsedURL& a, const net::ParsedURL& b) {
    return a.scheme == b.scheme && equalFoldAscii(a.hostname, b.hostname) && net::portOf(a) == net::portOf(b);
}

} // namespace

NavigationVerdict classifyNavigation(std::string_view url, std::string_view proxyURL) {
    auto target = net::parseURL(trimSpace(url));
    auto proxy = net::parseURL(proxyURL);
    if (!target || !proxy || target->scheme.empty()) return NavigationVerdict::refuse;
    const std::string& scheme = target->scheme;
    if (scheme == "about") {
        // The empty document a page opens before it writes into it.
        return target->path == "blank" || target->path == "srcdoc" ? NavigationVerdict::stay
                                                                   : NavigationVerdict::refuse;
    }
    if (scheme == "blob") {
        // A blob the page made itself carries the page's origin inside.
        auto inner = net::parseURL(target->path);
        return inner && inner->hasAuthority && sameOrigin(*inner, *proxy) ? NavigationVerdict::stay
                                                                           : NavigationVerdict::refuse;
    }
    if (scheme == "http" || scheme == "https") {
        if (!target->hasAuthority || target->hostname.empty()) return NavigationVerdict::refuse;
        return sameOrigin(*target, *proxy) ? NavigationVerdict::stay : NavigationVerdict::openInBrowser;
    }
    if (scheme == "mailto") return NavigationVerdict::openInBrowser;
    return NavigationVerdict::refuse;
}

platform::PageReach pageReachFor(std::string_view proxyURL, std::string_view upstreamAddress, const SiteAddress& site) {
    platform::PageReach reach{std::string(trimRightAll(trimSpace(proxyURL), '/')), {}};
    auto addHostOf = [&reach](std::string_view address) {
        if (auto url = net::parseURL(trimSpace(address)); url && url->hasAuthority && !url->hostAndPort.empty()) {
            reach.siteHosts.push_back(toLowerAscii(url->hostAndPort));
        }
    };
    addHostOf(upstreamAddress);
    if (auto publicSite = hostedDesktopAppURL(site)) addHostOf(*publicSite);
    reach.siteHosts.push_back("." + site.baseDomain());
    return reach;
}

std::string describeAddressForLog(std::string_view url) {
    auto parsed = net::parseURL(trimSpace(url));
    if (!parsed || parsed->scheme.empty()) return "an unreadable address";
    if (!parsed->hasAuthority) return parsed->scheme + ":";
    return parsed->scheme + "://" + parsed->hostAndPort;
}

bool ShellWindow::keepNavigation(const platform::NavigationRequest& request) {
    const std::string& url = request.url;
    switch (classifyNavigation(url, state_.desktopProxyURL())) {
    case NavigationVerdict::stay:
        return true;
    case NavigationVerdict::openInBrowser:
        // Another program starts only for the user: a page's own script (a
        // loop of location changes, a mail frame) goes nowhere, and one
        // gesture opens one program.
        if (!request.userGesture || !pageLimits.externalOpens.tryTake()) {
            if (pageLimits.refusalLines.tryTake()) {
                logf("link to {} not opened: {}", describeAddressForLog(url),
                     request.userGesture ? "another was opened a moment ago" : "the page asked without the user");
            }
            return false;
        }
        if (auto st = platform::openExternally(url); !st) {
            logf("link to {} could not be opened: {}", describeAddressForLog(url), st.error());
        } else {
            logf("link to {} opened in the default program", describeAddressForLog(url));
        }
        return false;
    case NavigationVerdict::refuse:
        if (pageLimits.refusalLines.tryTake()) logf("navigation to {} refused", describeAddressForLog(url));
        return false;
    }
    return false;
}

} // namespace morvia
