// The community chooser, served by the proxy itself at "/__desktop/tenant".
#pragma once

#include <optional>
#include <string>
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
// route; nothing for every other path. Runs on proxy threads.
std::optional<LocalResponse> handleLocalDesktopRoute(appController& controller, const LocalRequest& request);

} // namespace morvia
