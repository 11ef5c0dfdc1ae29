#include "proxy/shell_markup.h"

#include <algorithm>
#include <functional>

#include "core/text.h"

namespace morvia {

namespace resources {
extern const std::string_view shellStyle;
extern const std::string_view shellScript;
} // namespace resources

std::string_view desktopShellStyle() { return resources::shellStyle; }
std::string_view desktopShellScript() { return resources::shellScript; }

namespace {

// Substring search that skips ahead by the needle's length: pages are
// scanned up to three times, so a byte-by-byte search would dominate.
size_t findText(std::string_view hay, std::string_view needle) {
    const auto it = std::search(hay.begin(), hay.end(),
                                std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

} // namespace

bool isHtmlContentType(std::string_view contentType) {
    return toLowerAscii(trimSpace(contentType)).find("text/html") != std::string::npos;
}

std::string injectDesktopShellMarkup(std::string_view body) {
    if (findText(body, kShellStyleMarker) != std::string_view::npos) return std::string(body);
    const std::string_view style = desktopShellStyle();
    const std::string_view script = desktopShellScript();
    std::string out;
    out.reserve(body.size() + style.size() + script.size());

    const size_t head = findText(body, "</head>");
    // Where the first "</body>" ends up once the style is in place.
    size_t bodyEnd = findText(body, "</body>");
    if (head == std::string_view::npos) {
        out.append(style);
        out.append(body);
        if (bodyEnd != std::string_view::npos) bodyEnd += style.size();
    } else {
        out.append(body.substr(0, head));
        out.append(style);
        out.append(body.substr(head));
        // The style itself holds no "</body>", so the first one keeps its
        // place relative to the page text.
        if (bodyEnd != std::string_view::npos && bodyEnd >= head) bodyEnd += style.size();
    }
    if (bodyEnd == std::string_view::npos) out.append(script);
    else out.insert(bodyEnd, script);
    return out;
}

} // namespace morvia
