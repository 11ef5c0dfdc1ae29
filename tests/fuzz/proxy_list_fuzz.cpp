// Proxy lists as PAC scripts, WinHTTP and the Windows Internet settings
// write them (outside input: a PAC script is any server's answer). The
// whole input is one list, read for "https" and for "http". Properties:
// every route is a usable proxy address or DIRECT, none twice, each with
// the origin asked for; the reasons for skipped words are single log lines;
// the routes written back as a list ("PROXY h:p; DIRECT") read back the
// same; and the Windows settings' choice built on the list never throws
// and gives routes or an error with a message.
#include <algorithm>

#include "fuzz_support.h"
#include "platform/net/network_proxy.h"

namespace {

using morvia::fuzz::printable;
using morvia::platform::ProxyOrigin;
using morvia::platform::ProxyRoute;

bool usableHost(const std::string& host) {
    if (host.empty()) return false;
    for (char c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f || c == ';' || c == '/' || c == '@' || c == '[' || c == ']') return false;
    }
    return true;
}

bool usablePort(const std::string& port) {
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    unsigned n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n >= 1 && n <= 65535;
}

std::string listOf(const std::vector<ProxyRoute>& routes) {
    std::string out;
    for (const auto& r : routes) {
        if (!out.empty()) out += "; ";
        out += r.proxy ? "PROXY " + morvia::platform::proxyRouteText(r) : std::string("DIRECT");
    }
    return out;
}

void check(std::string_view input, std::string_view scheme, ProxyOrigin origin) {
    const auto list = morvia::platform::parseProxyList(input, scheme, origin);
    const std::string where = "input: " + printable(input) + "\nscheme: " + std::string(scheme);
    for (size_t i = 0; i < list.routes.size(); ++i) {
        const ProxyRoute& r = list.routes[i];
        FUZZ_CHECK(r.origin == origin, where);
        if (r.proxy) {
            FUZZ_CHECK(usableHost(r.proxy->host), where + "\nhost: " + printable(r.proxy->host));
            FUZZ_CHECK(usablePort(r.proxy->port), where + "\nport: " + printable(r.proxy->port));
        }
        FUZZ_CHECK(std::find(list.routes.begin(), list.routes.begin() + static_cast<long>(i), r) ==
                       list.routes.begin() + static_cast<long>(i),
                   where + "\nrepeated route " + morvia::platform::proxyRouteText(r));
    }
    for (const auto& why : list.skipped) {
        FUZZ_CHECK(why.find_first_of("\r\n") == std::string::npos, where + "\nskipped: " + printable(why));
    }
    const std::string again = listOf(list.routes);
    const auto reread = morvia::platform::parseProxyList(again, scheme, origin);
    FUZZ_CHECK(reread.routes == list.routes && reread.skipped.empty(), where + "\nwritten back: " + printable(again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = morvia::fuzz::asText(data, size);
    check(input, "https", ProxyOrigin::configured);
    check(input, "http", ProxyOrigin::discovered);
    for (bool configured : {false, true}) {
        morvia::platform::InternetSettingsAnswer answer;
        answer.pacUrl = configured ? "http://wpad.corp/proxy.pac" : "";
        answer.autoDetect = !configured;
        answer.pacAnswer = morvia::Result<std::string>(std::string(input));
        std::vector<std::string> notes;
        auto routes = morvia::platform::internetSettingsRoutes(answer, "https", "site.example", notes);
        FUZZ_CHECK(routes ? !routes->empty() : !routes.error().message().empty(), "input: " + printable(input));
    }
    return 0;
}
