#include "platform/win/win_error.h"

#include <string>
#include <system_error>

#include <windows.h>

namespace morvia::platform {

Error win32Error(std::string_view op, unsigned long code) {
    Error::Kind kind = Error::Kind::generic;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = Error::Kind::notFound;
    else if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) kind = Error::Kind::alreadyExists;
    else if (code == WAIT_TIMEOUT || code == ERROR_TIMEOUT) kind = Error::Kind::timedOut;
    // std::system_category() formats through FormatMessage; its text ends in
    // a line break that a one-line message must not carry.
    std::string text = std::system_category().message(static_cast<int>(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return Error(op.empty() ? text : fmt::format("{}: {}", op, text), kind, static_cast<int>(code));
}

} // namespace morvia::platform
