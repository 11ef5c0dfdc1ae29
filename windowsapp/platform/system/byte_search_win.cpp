#include "platform/system/byte_search.h"

#include <algorithm>
#include <functional>

namespace morvia::platform {

// The C runtime has no memmem: a skip-ahead search instead.
size_t findBytes(std::string_view hay, std::string_view needle) {
    const auto it =
        std::search(hay.begin(), hay.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

} // namespace morvia::platform
