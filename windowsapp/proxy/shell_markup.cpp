#include "proxy/shell_markup.h"

#include "core/text.h"
#include "platform/byte_search.h"
#include "resources/resources.h"

namespace morvia {

std::string_view desktopShellStyle() { return resources::shellStyle; }
std::string_view desktopShellScript() { return resources::shellScript; }


bool isHtmlContentType(std::string_view contentType) {
    return toLowerAscii(trimSpace(contentType)).find("text/html") != std::string::npos;
}

std::string injectDesktopShellMarkup(std::string_view body) {
    if (platform::findBytes(body, kShellStyleMarker) != std::string_view::npos) return std::string(body);
    const std::string_view style = desktopShellStyle();
    const std::string_view script = desktopShellScript();
    std::string out;
    out.reserve(body.size() + style.size() + script.size());

    const size_t head = platform::findBytes(body, "</head>");
    // Where the first "</body>" ends up once the style is in place.
    size_t bodyEnd = platform::findBytes(body, "</body>");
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
