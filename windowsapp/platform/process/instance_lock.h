// The client's single-instance lock: one per user session. Windows: the
// named mutex "Local\MorviaChatDesktopApp" (never waited on; only its
// existence matters). Linux: an advisory lock (flock) on a file in the
// user's runtime directory, which the system releases if the process dies.
#pragma once

#include <memory>
#include <variant>

#include "base/error.h"

namespace morvia::platform {

inline constexpr char kSingleInstanceLockName[] = "Local\\MorviaChatDesktopApp";

// Held while it exists; release() (or destruction) closes it. Release is
// idempotent.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
    virtual void release() = 0;
};

struct AlreadyRunning {};

using LockOutcome = std::variant<std::unique_ptr<InstanceLock>, AlreadyRunning>;

// Errors: "could not prepare single-instance lock name: %w",
// "could not acquire single-instance lock: %w".
Result<LockOutcome> acquireSingleInstanceLock();

} // namespace morvia::platform
