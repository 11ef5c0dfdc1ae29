// Errors as values. An Error carries a message, optionally the error that
// caused it (kept attached, like Go's %w), and, where callers must tell cases
// apart, a kind and the OS error code.
//
// Error is a cheap, immutable value: copies share the cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvia {

class Error {
public:
    enum class Kind {
        generic,
        notFound,    // the file, key or entry does not exist
        alreadyExists,
        timedOut,
        // The other end could not be reached: name lookup, connect, TLS
        // handshake, or a connection that ended before a whole answer.
        unreachable,
        // More bytes than the reader's own limit allows (an HTTP answer's
        // body over HttpClientOptions::bodyLimit): not worth asking again
        // for the same thing.
        tooLarge,
        // The user declined a question the attempt needs (a proxy's
        // sign-in); it is asked again only when the user acts.
        declined,
    };

    explicit Error(std::string message, Kind kind = Kind::generic, int osCode = 0);

    // "prefix: <cause message>", keeping `cause` reachable through cause().
    static Error wrap(std::string_view prefix, Error cause);

    // `cause` marked as being of `kind`: the same text, with `cause` kept
    // attached (so is() still finds the kind it had itself).
    static Error ofKind(Kind kind, Error cause);

    // The text of errno `code`, as "op: strerror", with kind derived from it.
    static Error fromErrno(std::string_view op, int code);

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    Kind kind() const { return kind_; }
    int osCode() const { return osCode_; }

    // True when this error or any error in its cause chain has `kind`.
    bool is(Kind kind) const;

private:
    std::string message_;
    Kind kind_;
    int osCode_;
    std::shared_ptr<const Error> cause_;
};

// A value or the error that prevented it. [[nodiscard]]: a failure cannot be
// dropped silently (the build makes an ignored one an error); a caller that
// really does not care says so with a (void) cast and a comment.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}
// Returns the failure "prefix: cause".
inline std::unexpected<Error> failWrap(std::string_view prefix, Error cause) {
    return std::unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

} // namespace morvia

template <>
struct fmt::formatter<morvia::Error> : fmt::formatter<std::string_view> {
    auto format(const morvia::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
