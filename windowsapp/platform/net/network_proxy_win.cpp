// The user's Internet settings through WinHTTP, as other Windows programs
// read them: a PAC address or automatic detection (WPAD) resolved per URL
// by WinHttpGetProxyForUrl, else the manual proxy and its bypass list.
// Every call opens and closes its own WinHTTP session; WinHTTP keeps the
// downloaded PAC script itself. What the answers mean (a failed script, a
// manual proxy behind it) is decided by internetSettingsRoutes(), shared
// code. Blocking; never on the UI thread.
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

// WinHTTP's PAC answer for `url`: its proxy list ("" for direct), or why
// the script could not be had or run.
Result<std::string> autoProxyList(const IeSettings& ie, const std::string& url) {
    Session session{WinHttpOpen(L"Morvia-Community-Desktop", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.handle) return fail(win32Error("WinHttpOpen", GetLastError()));
    auto wideUrl = toWide(url);
    if (!wideUrl) return fail("the address is not UTF-8");
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (ie.config.lpszAutoConfigUrl) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = ie.config.lpszAutoConfigUrl;
        // The script's server is the one the settings name: it may ask
        // for the user's own sign-in, as a domain's servers do.
        options.fAutoLogonIfChallenged = TRUE;
    } else {
        // A detected script's server is whoever answered the detection:
        // it gets no sign-in of the user's.
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.fAutoLogonIfChallenged = FALSE;
    }
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.handle, wideUrl->c_str(), &options, &info)) {
        return fail(win32Error("WinHttpGetProxyForUrl", GetLastError()));
    }
    // A PAC answer of "PROXY a; PROXY b; DIRECT" arrives as "a;b" or with
    // the DIRECT spelled out, depending on the WinHTTP version.
    std::string list;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) list = fromWide(info.lpszProxy);
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    return list;
}

} // namespace

Result<std::vector<ProxyRoute>> systemProxyRoutes(const std::string& url, std::vector<std::string>* notes) {
    std::vector<std::string> ignored;
    std::vector<std::string>& out = notes ? *notes : ignored;
    IeSettings ie;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie.config)) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return std::vector<ProxyRoute>{ProxyRoute{}}; // never configured
        out.push_back(fmt::format("proxy settings unreadable ({}): going direct",
                                  win32Error("WinHttpGetIEProxyConfigForCurrentUser", code).message()));
        return std::vector<ProxyRoute>{ProxyRoute{}};
    }
    InternetSettingsAnswer answer;
    answer.autoDetect = ie.config.fAutoDetect;
    if (ie.config.lpszAutoConfigUrl) answer.pacUrl = fromWide(ie.config.lpszAutoConfigUrl);
    if (ie.config.lpszProxy) answer.manualProxy = fromWide(ie.config.lpszProxy);
    if (ie.config.lpszProxyBypass) answer.bypass = fromWide(ie.config.lpszProxyBypass);
    if (answer.autoDetect || ie.config.lpszAutoConfigUrl) answer.pacAnswer = autoProxyList(ie, url);
    return internetSettingsRoutes(answer, schemeOf(url), hostOf(url), out);
}

} // namespace morvia::platform
