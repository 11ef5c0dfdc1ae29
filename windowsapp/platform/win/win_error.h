// Errors from Win32 error codes (Windows sources only).
#pragma once

#include <string_view>

#include "base/error.h"

namespace morvia::platform {

// "op: <system text of `code`>" (just the text when `op` is empty), with the
// kind derived from the code (not found, already exists, timed out) and the
// code kept as the OS code.
Error win32Error(std::string_view op, unsigned long code);

} // namespace morvia::platform
