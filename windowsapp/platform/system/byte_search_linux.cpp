#include "platform/system/byte_search.h"

#include <string.h>

namespace morvia::platform {

size_t findBytes(std::string_view hay, std::string_view needle) {
    const void* at = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

} // namespace morvia::platform
