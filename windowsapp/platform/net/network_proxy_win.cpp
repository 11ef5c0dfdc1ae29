// The user's Internet settings through WinHTTP, as other Windows programs
// read them: a PAC address or automatic detection (WPAD) resolved per URL
// by WinHttpGetProxyForUrl, else the manual proxy and its bypass list.
// Every call opens and closes its own WinHTTP session; WinHTTP keeps the
// downloaded PAC script itself. Blocking; never on the UI thread.
#include "platform/net/network_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

namespace {

// The settings' strings, freed with GlobalFree as WinHTTP asks.
struct IeSettings {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    ~IeSettings() {
        if (config.lpszAutoConfigUrl) GlobalFree(config.lpszAutoConfigUrl);
        if (config.lpszProxy) GlobalFree(config.lpszProxy);
        if (config.lpszProxyBypass) GlobalFree(config.lpszProxyBypass);
    }
};

struct Session {
    HINTERNET handle = nullptr;
    ~Session() {
        if (handle) WinHttpCloseHandle(handle);
    }
};

std::string schemeOf(const std::string& url) { return url.substr(0, url.find("://")); }

std::string hostOf(const std::string& url) {
    const size_t start = url.find("://") + 3;
    if (url.compare(start, 1, "[") == 0) return url.substr(start + 1, url.find(']', start) - start - 1);
    return url.substr(start, url.find_first_of(":/", start) - start);
}

// The PAC answer for `url`: routes, or nothing when the script could not
// be had (the manual settings then apply).
std::optional<std::vector<ProxyRoute>> autoProxyRoutes(const IeSettings& ie, const std::string& url) {
    Session session{WinHttpOpen(L"Morvia-Community-Desktop", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.handle) return std::nullopt;
    auto wideUrl = toWide(url);
    if (!wideUrl) return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (ie.config.lpszAutoConfigUrl) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = ie.config.lpszAutoConfigUrl;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.handle, wideUrl->c_str(), &options, &info)) return std::nullopt;
    std::vector<ProxyRoute> routes;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
        // A PAC answer of "PROXY a; PROXY b; DIRECT" arrives as "a;b" or
        // with the DIRECT spelled out, depending on the WinHTTP version.
        const std::string list = fromWide(info.lpszProxy);
        for (auto& route : windowsProxyListRoutes(list, schemeOf(url))) routes.push_back(std::move(route));
        if (list.find("DIRECT") != std::string::npos || list.find("direct") != std::string::npos) {
            routes.push_back(ProxyRoute{});
        }
    }
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    if (routes.empty()) routes.push_back(ProxyRoute{});
    return routes;
}

} // namespace

Result<std::vector<ProxyRoute>> systemProxyRoutes(const std::string& url) {
    IeSettings ie;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie.config)) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return std::vector<ProxyRoute>{ProxyRoute{}}; // never configured
        return fail(win32Error("WinHttpGetIEProxyConfigForCurrentUser", code));
    }
    if (ie.config.fAutoDetect || ie.config.lpszAutoConfigUrl) {
        if (auto routes = autoProxyRoutes(ie, url)) return std::move(*routes);
    }
    if (!ie.config.lpszProxy) return std::vector<ProxyRoute>{ProxyRoute{}};
    if (ie.config.lpszProxyBypass && windowsBypassMatches(fromWide(ie.config.lpszProxyBypass), hostOf(url))) {
        return std::vector<ProxyRoute>{ProxyRoute{}};
    }
    auto routes = windowsProxyListRoutes(fromWide(ie.config.lpszProxy), schemeOf(url));
    if (routes.empty()) routes.push_back(ProxyRoute{});
    return routes;
}

} // namespace morvia::platform
