/*
 * Builds errors that carry a message, a kind and a system code, and links them into chains of
 * causes. The two system constructors map platform codes to a shared kind, so a caller can test
 * with is() without knowing which platform raised the error. wrap adds context in front and keeps
 * the original behind it, where is() still finds its kind.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace morvia {

Error::Error(std::string message, Kind kind, int osCode)
    : message_(std::move(message)), kind_(kind), osCode_(osCode) {}

Error Error::wrap(std::string_view prefix, Error cause) {
    // The cause's message is copied into the text before the cause is moved away on the next line;
    // the other order would read a moved-from error.
    Error e(fmt::format("{}: {}", prefix, cause.message()));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

bool Error::is(Kind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->kind_ == kind) return true;
    }
    return false;
}

Error Error::fromErrno(std::string_view op, int code) {
    Kind kind = Kind::generic;
    if (code == ENOENT) kind = Kind::notFound;
    else if (code == EEXIST) kind = Kind::alreadyExists;
    else if (code == ETIMEDOUT) kind = Kind::timedOut;
    // strerror is not thread-safe everywhere; std::error_code's message is.
    std::string text = std::generic_category().message(code);
    return Error(op.empty() ? text : fmt::format("{}: {}", op, text), kind, code);
}

#ifdef _WIN32
Error Error::fromWin32(std::string_view op, unsigned long code) {
    Kind kind = Kind::generic;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = Kind::notFound;
    else if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) kind = Kind::alreadyExists;
    else if (code == WAIT_TIMEOUT || code == ERROR_TIMEOUT) kind = Kind::timedOut;
    std::string text = std::system_category().message(static_cast<int>(code));
    // Windows system messages may end in a line break, which would split any longer message built
    // around this one.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return Error(op.empty() ? text : fmt::format("{}: {}", op, text), kind, static_cast<int>(code));
}
#endif

} // namespace morvia
