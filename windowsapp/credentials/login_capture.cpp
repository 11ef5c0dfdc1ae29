#include "credentials/login_capture.h"

#include "base/text.h"
#include "net/url.h"

namespace morvia {

bool isLoginSubmission(std::string_view method, std::string_view escapedPath, bool hasBody) {
    if (method != "POST" || !hasBody) return false;
    auto path = net::pathUnescape(escapedPath);
    return path && *path == "/login";
}

Result<std::optional<capturedLoginSubmission>> captureLoginSubmission(std::string_view body) {
    const net::QueryPairs form = net::parseQuery(body);
    // The decoder's own message quotes the offending bytes, which may be part
    // of the password: report only that the form could not be read.
    if (form.error) return fail("the sign-in form is not valid form data");
    const std::string identifier(trimSpace(form.first("email").value_or("")));
    const std::string password = form.first("password").value_or("");
    if (identifier.empty() || password.empty()) return std::optional<capturedLoginSubmission>();
    return std::optional<capturedLoginSubmission>(capturedLoginSubmission{identifier, password});
}

} // namespace morvia
