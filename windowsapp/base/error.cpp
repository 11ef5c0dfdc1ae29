#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace morvia {

Error::Error(std::string message, Kind kind, int osCode)
    : message_(std::move(message)), kind_(kind), osCode_(osCode) {}

Error Error::wrap(std::string_view prefix, Error cause) {
    Error e(fmt::format("{}: {}", prefix, cause.message()));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::ofKind(Kind kind, Error cause) {
    Error e(cause.message(), kind);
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


} // namespace morvia
