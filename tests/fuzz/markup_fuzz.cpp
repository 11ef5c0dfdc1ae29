// The desktop markup added to every HTML page the proxy forwards. The whole
// input is the page body.
#include "fuzz_support.h"
#include "proxy/shell_markup.h"

namespace {

using morvia::fuzz::printable;

size_t count(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

// The page as it must come out, built from positions in the original page:
// the style before its first "</head>" (else at the start), the script
// before its first "</body>" (else at the end).
std::string expectedPage(std::string_view body) {
    const std::string_view style = morvia::proxy::desktopShellStyle();
    const std::string_view script = morvia::proxy::desktopShellScript();
    const size_t head = body.find("</head>");
    const size_t end = body.find("</body>");
    const size_t stylePos = head == std::string_view::npos ? 0 : head;
    const size_t scriptPos = end == std::string_view::npos ? body.size() : end;
    std::string out;
    if (stylePos <= scriptPos) {
        out.append(body.substr(0, stylePos)).append(style);
        out.append(body.substr(stylePos, scriptPos - stylePos)).append(script);
        out.append(body.substr(scriptPos));
    } else {
        out.append(body.substr(0, scriptPos)).append(script);
        out.append(body.substr(scriptPos, stylePos - scriptPos)).append(style);
        out.append(body.substr(stylePos));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body = morvia::fuzz::asText(data, size);
    const std::string page = morvia::proxy::injectDesktopShellMarkup(body);
    const auto detail = [&] { return "body: " + printable(body.substr(0, 400)) + "\npage: " + printable(page.substr(0, 400)); };

    if (body.find(morvia::proxy::kShellStyleMarker) != std::string_view::npos) {
        // A page that already carries the markup (proxied twice) is left alone.
        FUZZ_CHECK(page == body, detail());
        return 0;
    }
    FUZZ_CHECK(page == expectedPage(body), detail() + "\nwant: " + printable(expectedPage(body).substr(0, 400)));
    FUZZ_CHECK(count(page, morvia::proxy::kShellStyleMarker) == 1, detail());
    // Injecting again changes nothing.
    FUZZ_CHECK(morvia::proxy::injectDesktopShellMarkup(page) == page, detail());
    return 0;
}
