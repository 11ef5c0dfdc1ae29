// Substring search over large byte ranges (HTML pages on the proxy's
// response path). Uses the C library's vectorised memmem where the platform
// has one.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvia::platform {

// Position of the first `needle` in `hay`, or std::string_view::npos.
size_t findBytes(std::string_view hay, std::string_view needle);

} // namespace morvia::platform
