#include "proxy/offline_page.h"

#include "base/text.h"
#include "core/escape.h"
#include "resources/resources.h"

namespace morvia::proxy {

namespace http = boost::beast::http;

bool isPageLoad(http::verb method, const http::fields& headers) {
    if (method != http::verb::get && method != http::verb::head) return false;
    const auto dest = headers.find("Sec-Fetch-Dest");
    if (dest != headers.end()) return equalFoldAscii(trimSpace(dest->value()), "document");
    const auto accept = headers.find(http::field::accept);
    return accept != headers.end() && toLowerAscii(accept->value()).find("text/html") != std::string::npos;
}

std::string plainReachReason(const Error& error, std::string_view host) {
    const std::string& m = error.message();
    auto has = [&m](std::string_view part) { return m.find(part) != std::string::npos; };
    // A question the user said no to is asked again only on Retry.
    if (error.is(Error::Kind::declined)) {
        return "The network's proxy server asks for a sign-in, which was declined. Choose Retry to enter its user "
               "name and password.";
    }
    // The proxy's own words first: "proxy h:p ..." names the network's proxy.
    if (m.starts_with("proxy ")) {
        if (has("sign-in")) return "The network's proxy server asks for a sign-in, and none was accepted.";
        if (has(" refused CONNECT")) return "The network's proxy server refused the connection to the site.";
        return "The network's proxy server cannot be reached.";
    }
    if (has("Network is unreachable") || has("No route to host")) {
        return "This computer is not connected to a network, or the network has no way to the site.";
    }
    if (has(": lookup ")) {
        return fmt::format("The address {} could not be looked up. The network may be down, or its name server "
                           "cannot be reached.", host);
    }
    if (error.is(Error::Kind::timedOut) || has("timed out")) return "The site did not answer in time.";
    if (has("Connection refused")) return "The site refused the connection. It may be down for a moment.";
    if (m.starts_with("tls:")) return "A secure connection to the site could not be set up.";
    return "The site cannot be reached.";
}

std::string offlinePage(std::string_view host, const Error& error) {
    return fillTemplate(resources::offlinePage, TemplateValues{
                                                    {"host", htmlEscape(host)},
                                                    {"reason", htmlEscape(plainReachReason(error, host))},
                                                    {"detail", htmlEscape(error.message())},
                                                });
}

} // namespace morvia::proxy
