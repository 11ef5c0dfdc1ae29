#include "platform/webview/webview2/environment_win.h"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/files/paths.h"
#include "platform/webview/webview2/com_win.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform::webview2 {
namespace {

// The runtime refuses options that ask for a version newer than itself:
// the host asks for the oldest it works with.
constexpr const wchar_t* kTargetCompatibleBrowserVersion = kMinimumRuntimeVersion;

// Command-line switches for the runtime's browser process.
// WebResourceRequested is never raised for WebSockets, so the request filter
// cannot keep a page's WebSocket from another loopback port; port-bound
// cookies keep the proxy's cookies off it (and off every other request to
// another port). Checked on Chromium 156: with the feature a cookie set by
// 127.0.0.1:A went to no other port (image, fetch, stylesheet, WebSocket),
// without it to all of them.
constexpr wchar_t kBrowserArguments[] = L"--enable-features=EnablePortBoundCookies";

// The switches for `options`: the client's explicit proxy goes to the
// browser process too (Chromium keeps loopback direct by itself); without
// one the runtime follows the system's settings, as the client does.
std::wstring browserArguments(const WebViewOptions& options) {
    std::wstring arguments = kBrowserArguments;
    if (options.proxy == "direct") {
        arguments += L" --no-proxy-server";
    } else if (!options.proxy.empty()) {
        // Checked by the caller: "http://" and a host and port, no spaces.
        if (auto wide = toWide(options.proxy)) arguments += L" --proxy-server=" + *wide;
    }
    return arguments;
}

// The options the environment is created with. TargetCompatibleBrowserVersion
// is never null: the runtime reads it to decide which interfaces it promises.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
public:
    EnvironmentOptions() = default;
    explicit EnvironmentOptions(std::wstring arguments) : browserArguments_(std::move(arguments)) {}
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return give(browserArguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        try {
            browserArguments_ = value ? value : L"";
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return give(kTargetCompatibleBrowserVersion, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

private:
    static HRESULT give(const std::wstring& text, LPWSTR* out) {
        if (!out) return E_POINTER;
        *out = allocString(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    std::wstring browserArguments_ = kBrowserArguments;
};

std::wstring joinPath(std::wstring folder, std::wstring_view name) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder.append(name);
}

} // namespace

Result<RuntimeEntry> loadRuntime() {
    auto found = findWebView2Runtime();
    if (!found) return fail(found.error());
    const std::string where = fromWide(found->dll) + " (" + fromWide(found->source) + ")";
    // By its full path (a relative WEBVIEW2_BROWSER_EXECUTABLE_FOLDER was
    // found from the working folder); what it imports in turn from its own
    // folder, then System32, never the working folder or PATH (the
    // process's search is System32 alone: platform/process/library_search.h).
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(found->dll, ec);
    HMODULE module = LoadLibraryExW(ec ? found->dll.c_str() : full.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return fail(win32Error("could not load the WebView2 runtime " + where, GetLastError()));
    if (found->kind == WebView2RuntimeLocation::Kind::loader) {
        auto fn = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFn>(
            reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentWithOptionsExport)));
        if (fn == nullptr) return fail(where + " has no " + kCreateEnvironmentWithOptionsExport);
        return RuntimeEntry{fn, nullptr, std::move(*found)};
    }
    auto fn = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentInternalExport)));
    if (fn == nullptr) {
        return fail("the WebView2 runtime " + where + " has no " + kCreateEnvironmentInternalExport + ". " +
                    kWebView2InstallHint);
    }
    return RuntimeEntry{nullptr, fn, std::move(*found)};
}

Result<std::wstring> userDataFolder() {
    // Per user and beside nothing the installer owns: the folder next to
    // the executable may be read-only.
    std::wstring base = toWide(getEnv("LOCALAPPDATA")).value_or(L"");
    if (base.empty()) {
        PWSTR known = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)) && known) base = known;
        CoTaskMemFree(known);
    }
    if (base.empty()) return fail("the local application data folder is not known");
    const std::wstring folder = joinPath(joinPath(base, L"morvia"), L"WebView2");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder), ec);
    if (ec) return fail("could not create " + fromWide(folder) + ": " + ec.message());
    return folder;
}

HRESULT startEnvironment(const RuntimeEntry& runtime, const std::wstring& folder, const WebViewOptions& options,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                         Com<ICoreWebView2EnvironmentOptions>& keptOptions) {
    keptOptions.reset(new EnvironmentOptions(browserArguments(options)));
    if (runtime.loader) return runtime.loader(nullptr, folder.c_str(), keptOptions.get(), done);
    // As the loader calls it: a running browser process of the same user
    // data folder is joined, and the runtime told whether it is a Fixed
    // Version (1) or the installed Evergreen one (0).
    return runtime.internal(TRUE, runtime.location.runtimeType(), folder.c_str(), keptOptions.get(), done);
}

} // namespace morvia::platform::webview2
