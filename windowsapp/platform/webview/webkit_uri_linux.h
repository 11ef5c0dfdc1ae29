// The address of a WebKit request as text. WebKit may hand out a request
// (or none) whose URI is null, and a std::string made from a null pointer
// ends the process: every callback reads addresses through this.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace morvia::platform {

// "" for a null request or a request without an address. Any thread that
// may touch the request.
inline std::string uriOf(WebKitURIRequest* request) {
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

} // namespace morvia::platform
