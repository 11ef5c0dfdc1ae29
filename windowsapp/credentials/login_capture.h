// Capturing the identifier and password of a sign-in form on its way
// through the proxy, for automatic sign-in at later starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia {

struct capturedLoginSubmission {
    std::string Identifier; // first "email" value, trimmed; never empty
    std::string Password;   // first "password" value as submitted; never empty
};

// Whether a request is a sign-in form submission whose body the proxy must
// buffer and show to captureLoginSubmission: method exactly "POST", decoded
// path exactly "/login", and a body.
bool isLoginSubmission(std::string_view method, std::string_view escapedPath, bool hasBody);

// Parses the buffered form body (whatever its Content-Type says). Nothing
// when either field is empty; an error when the body is not form data.
Result<std::optional<capturedLoginSubmission>> captureLoginSubmission(std::string_view body);

} // namespace morvia
