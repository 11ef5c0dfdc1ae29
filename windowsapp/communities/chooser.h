// The community chooser, served by the proxy itself at "/__desktop/tenant".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvia {

class appController;

struct LocalRequest {
    std::string method;
    std::string target; // escaped path, "?" and the raw query
    std::string contentType;
    std::string body;
};

struct LocalResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The chooser's answer when the request's path is exactly the chooser
// route; nothing for every other path. Runs on proxy threads; reads and
// changes the selection only through the controller's locked operations.
std::optional<LocalResponse> handleLocalDesktopRoute(appController& controller, const LocalRequest& request);

// The page itself, with `message` in its error paragraph (the request's
// "error" query key when the message is blank).
LocalResponse serveTenantSelectionPage(appController& controller, const LocalRequest& request,
                                       std::string_view message);

// Text for HTML markup: & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view text);
// A double-quoted script string literal that cannot end the script element.
std::string scriptStringLiteral(std::string_view text);

} // namespace morvia
