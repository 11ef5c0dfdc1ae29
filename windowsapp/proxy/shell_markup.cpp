#include "proxy/shell_markup.h"

#include "base/text.h"
#include "platform/system/byte_search.h"
#include "resources/resources.h"

namespace morvia::proxy {

std::string_view desktopShellStyle() { return resources::shellStyle; }
std::string_view desktopShellScript() { return resources::shellScript; }


bool isHtmlContentType(std::string_view contentType) {
    return toLowerAscii(trimSpace(contentType)).find("text/html") != std::string::npos;
}

std::array<std::string_view, 5> desktopShellMarkupPieces(std::string_view body) {
    if (platform::findBytes(body, kShellStyleMarker) != std::string_view::npos) return {body, {}, {}, {}, {}};
    const size_t head = platform::findBytes(body, "</head>");
    const size_t end = platform::findBytes(body, "</body>");
    const size_t styleAt = head == std::string_view::npos ? 0 : head;
    const size_t scriptAt = end == std::string_view::npos ? body.size() : end;
    // A "</body>" ahead of "</head>" (a malformed page) takes the script
    // first; at the same place (both at the start) the style goes first.
    if (styleAt <= scriptAt) {
        return {body.substr(0, styleAt), desktopShellStyle(), body.substr(styleAt, scriptAt - styleAt),
                desktopShellScript(), body.substr(scriptAt)};
    }
    return {body.substr(0, scriptAt), desktopShellScript(), body.substr(scriptAt, styleAt - scriptAt),
            desktopShellStyle(), body.substr(styleAt)};
}

std::string injectDesktopShellMarkup(std::string_view body) {
    const auto pieces = desktopShellMarkupPieces(body);
    size_t size = 0;
    for (auto p : pieces) size += p.size();
    std::string out;
    out.reserve(size);
    for (auto p : pieces) out.append(p);
    return out;
}

} // namespace morvia::proxy
