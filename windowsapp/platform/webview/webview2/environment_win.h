// Loading the WebView2 runtime and starting its environment (Windows
// sources only): the runtime's entry point as runtime_win.h finds it, the
// user data folder, and the options and browser switches the environment
// is created with.
//
// Threading: the UI thread, which has initialised COM as single-threaded;
// the runtime reads the options once, on that thread, while the
// environment is created.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/webview/webview.h"
#include "platform/webview/webview2/abi_win.h"
#include "platform/webview/webview2/com_win.h"
#include "platform/webview/webview2/runtime_win.h"

namespace morvia::platform::webview2 {

// The runtime's entry point, loaded.
struct RuntimeEntry {
    // One of the two is set.
    CreateCoreWebView2EnvironmentWithOptionsFn loader = nullptr;
    CreateWebViewEnvironmentWithOptionsInternalFn internal = nullptr;
    WebView2RuntimeLocation location;
};

// Finds and loads the runtime. Errors: findWebView2Runtime's, or the DLL
// that could not be loaded or lacks its entry point (with how to install
// the runtime).
Result<RuntimeEntry> loadRuntime();

// The browser profile's folder, per user (%LOCALAPPDATA%\morvia\WebView2),
// created when missing. Errors: no local application data folder, or one
// it could not create.
Result<std::wstring> userDataFolder();

// Starts creating the environment in `folder` with the options `options`
// asks for; `done` is called when it is ready, while this thread pumps
// messages. The options object is left in `keptOptions`, for the caller to
// hold until the environment is there. The HRESULT of the start.
HRESULT startEnvironment(const RuntimeEntry& runtime, const std::wstring& folder, const WebViewOptions& options,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                         Com<ICoreWebView2EnvironmentOptions>& keptOptions);

} // namespace morvia::platform::webview2
