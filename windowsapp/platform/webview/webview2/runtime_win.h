// Finding the WebView2 runtime the way Microsoft's WebView2Loader.dll finds
// it (Windows sources only), in this order:
//
//  1. WebView2Loader.dll beside the executable: its documented export is
//     used and it does its own lookup (nothing below is asked).
//  2. A Fixed Version runtime named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER.
//     An explicit folder is the only one tried: one without the runtime is
//     an error, not a reason to pick another.
//  3. A Fixed Version runtime shipped beside the executable, in its
//     "WebView2" folder.
//  4. The installed Evergreen runtime: EdgeUpdate's ClientState entry's
//     value "EBWebView" (the runtime's version folder), per machine (HKLM)
//     then per user (HKCU), read in the 32-bit registry view where
//     EdgeUpdate keeps it; then the older Clients entry's "pv" and
//     "location" (<location>\<pv>) in the same hives.
//
// In each folder the runtime is EBWebView\<arch>\EmbeddedBrowserWebView.dll
// for this process's architecture. Fixed Version runtimes (2, 3) are
// started as runtime type 1, the Evergreen one as type 0. A runtime older
// than kMinimumRuntimeVersion is refused with a message naming the version
// found and how to update it; among several Evergreen entries the first one
// new enough is taken.
//
// Threading: any thread (registry and file reads only; loading is the
// caller's: environment_win.h). Nothing is cached: an update installed meanwhile is found by
// the next lookup.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvia::platform {

// The first runtime release whose interfaces the host uses (also the
// target version it asks the runtime for).
inline constexpr wchar_t kMinimumRuntimeVersion[] = L"86.0.616.0";

// How to install the runtime, for the errors that say it is missing.
inline constexpr char kWebView2InstallHint[] =
    "Install the Microsoft Edge WebView2 Runtime (Evergreen) from "
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703 and start Morvia Community again.";

struct WebView2RuntimeLocation {
    enum class Kind { loader, fixedVersion, evergreen };
    Kind kind = Kind::evergreen;
    // WebView2Loader.dll (loader) or EmbeddedBrowserWebView.dll.
    std::wstring dll;
    // "120.0.2210.91"; empty for the loader, and for a Fixed Version
    // runtime whose DLL carries no version.
    std::wstring version;
    // Where it was found, for the log ("HKLM ClientState EBWebView",
    // "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", ...).
    std::wstring source;
    // The runtime type the runtime's entry point is given: 1 for a Fixed
    // Version runtime, 0 for the Evergreen one.
    int runtimeType() const { return kind == Kind::fixedVersion ? 1 : 0; }
};

// Errors: "the Microsoft Edge WebView2 Runtime is not installed. <how>",
// "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names F, which holds no <dll>", and
// "the WebView2 Runtime found (<version>, <where>) is older than
// 86.0.616.0, the oldest this client works with. <how to update>".
Result<WebView2RuntimeLocation> findWebView2Runtime();

// "120.0.2210.91" as numbers; nothing when it is not four dot-separated
// whole numbers. Pure.
std::optional<std::vector<unsigned long>> parseRuntimeVersion(const std::wstring& text);

} // namespace morvia::platform
