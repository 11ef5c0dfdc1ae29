// Cryptographically secure random bytes from the operating system.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace morvia::platform {

// `count` bytes from the OS generator (getrandom; BCryptGenRandom).
Result<std::string> secureRandomBytes(size_t count);

} // namespace morvia::platform
