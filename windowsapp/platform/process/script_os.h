// The per-OS halves of platform/process/script.h (script_linux.cpp, script_win.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/process/process.h"

namespace morvia::platform {

// The bytes the interpreter reads for UTF-8 `text`; an error when it cannot
// hold some character.
Result<std::string> encodeScript(std::string_view text);
// The interpreter started on `script` (program, arguments, window).
// The interpreter started on `script`; an error when the path cannot be
// handed to it safely.
Result<ProcessOptions> scriptInterpreter(const std::filesystem::path& script);

} // namespace morvia::platform
