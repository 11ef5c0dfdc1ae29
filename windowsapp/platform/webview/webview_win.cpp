#include "platform/webview/webview.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/files/paths.h"
#include "platform/webview/webview2_runtime_win.h"
#include "platform/webview/webview2_win.h"
#include "platform/webview/page_reach.h"
#include "platform/webview/webview_core.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"
#include "platform/window/key_commands_win.h"

namespace morvia::platform {
namespace {

namespace wv = webview2;
using namespace std::chrono_literals;

constexpr wchar_t kWindowClass[] = L"MorviaCommunityWindow";
constexpr UINT kDispatchMessage = WM_APP + 10; // queued tasks are waiting
// The runtime refuses options that ask for a version newer than itself:
// the host asks for the oldest it works with.
constexpr const wchar_t* kTargetCompatibleBrowserVersion = kMinimumRuntimeVersion;
constexpr char kInstallHint[] =
    "Install the Microsoft Edge WebView2 Runtime (Evergreen) from "
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703 and start Morvia Community again.";
// A first start on a slow machine unpacks the browser's profile.
constexpr auto kCreationLimit = 60s;

// An owning interface pointer.
template <class T>
class Com {
public:
    Com() = default;
    explicit Com(T* adopted) : p_(adopted) {}
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset(T* adopted = nullptr) {
        if (p_) p_->Release();
        p_ = adopted;
    }
    // The address an out-parameter fills; releases what was held.
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// IUnknown for an object that implements one interface. Reference counts
// are atomic: the runtime may release from another thread.
template <class Interface>
class ComObject : public Interface {
public:
    virtual ~ComObject() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, wv::iidOf<Interface>())) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// A completion or event handler whose Invoke calls a function.
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return fn_(args...);
        } catch (...) {
            return E_FAIL; // nothing may unwind into the runtime
        }
    }

private:
    std::function<HRESULT(Args...)> fn_;
};

template <class Interface, class... Args>
Com<Interface> makeHandler(std::function<HRESULT(Args...)> fn) {
    return Com<Interface>(new Handler<Interface, Args...>(std::move(fn)));
}

// A string the runtime returns (CoTaskMemAlloc'd) as UTF-8; frees it.
std::string takeString(LPWSTR value) {
    if (value == nullptr) return {};
    std::string out = fromWide(value);
    CoTaskMemFree(value);
    return out;
}

LPWSTR allocString(const std::wstring& value) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((value.size() + 1) * sizeof(wchar_t)));
    if (out) std::copy(value.c_str(), value.c_str() + value.size() + 1, out);
    return out;
}

// Command-line switches for the runtime's browser process.
// WebResourceRequested is never raised for WebSockets, so the request filter
// cannot keep a page's WebSocket from another loopback port; port-bound
// cookies keep the proxy's cookies off it (and off every other request to
// another port). Checked on Chromium 156: with the feature a cookie set by
// 127.0.0.1:A went to no other port (image, fetch, stylesheet, WebSocket),
// without it to all of them.
constexpr wchar_t kBrowserArguments[] = L"--enable-features=EnablePortBoundCookies";

// The options the environment is created with. TargetCompatibleBrowserVersion
// is never null: the runtime reads it to decide which interfaces it promises.
// The runtime reads the options once, on the creating thread, while the
// environment is created.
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

class EnvironmentOptions final : public ComObject<wv::ICoreWebView2EnvironmentOptions> {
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

// ---------------------------------------------------------------------------
// The runtime's entry point (see webview2_runtime_win.h for the lookup).

struct RuntimeEntry {
    // One of the two is set.
    wv::CreateCoreWebView2EnvironmentWithOptionsFn loader = nullptr;
    wv::CreateWebViewEnvironmentWithOptionsInternalFn internal = nullptr;
    WebView2RuntimeLocation location;
};

std::wstring joinPath(std::wstring folder, std::wstring_view name) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder.append(name);
}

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
        auto fn = reinterpret_cast<wv::CreateCoreWebView2EnvironmentWithOptionsFn>(
            reinterpret_cast<void*>(GetProcAddress(module, wv::kCreateEnvironmentWithOptionsExport)));
        if (fn == nullptr) return fail(where + " has no " + wv::kCreateEnvironmentWithOptionsExport);
        return RuntimeEntry{fn, nullptr, std::move(*found)};
    }
    auto fn = reinterpret_cast<wv::CreateWebViewEnvironmentWithOptionsInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(module, wv::kCreateEnvironmentInternalExport)));
    if (fn == nullptr) {
        return fail("the WebView2 runtime " + where + " has no " + wv::kCreateEnvironmentInternalExport + ". " +
                    kInstallHint);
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

// A JSON string literal of `text`, for page scripts.
std::string jsonLiteral(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The page side of every binding: calls post {id, name, args} to the host
// and wait for {id} (resolve) or {id, error} (reject).
constexpr char kBindingRuntimeScript[] = R"JS((() => {
  const w = window.chrome && window.chrome.webview;
  if (!w || window.__morviaCalls) return;
  const calls = { next: 1, pending: new Map() };
  Object.defineProperty(window, "__morviaCalls", { value: calls });
  w.addEventListener("message", (event) => {
    const m = event.data;
    if (!m || typeof m !== "object" || !calls.pending.has(m.id)) return;
    const settle = calls.pending.get(m.id);
    calls.pending.delete(m.id);
    if (typeof m.error === "string") settle.reject(new Error(m.error)); else settle.resolve();
  });
  calls.call = (name, args) => new Promise((resolve, reject) => {
    const id = calls.next++;
    calls.pending.set(id, { resolve, reject });
    w.postMessage({ id, name, args });
  });
})();)JS";

std::string bindingScript(const std::string& name) {
    const std::string literal = jsonLiteral(name);
    return "(() => { const c = window.__morviaCalls; if (!c) return; window[" + literal +
           "] = function (...args) { return c.call(" + literal + ", args); }; })();";
}

// ---------------------------------------------------------------------------

// The web view in a top-level window of the client's own. Every member but
// the dispatch queue belongs to the UI thread: the thread that created it,
// which initialised COM as single-threaded and runs the message loop.
class WebView2Host final : public WebViewCore {
public:
    explicit WebView2Host(const WebViewOptions& options) : options_(options) { answerGate_->host = this; }
    ~WebView2Host() override { destroy(); }

    Status create() {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (com == RPC_E_CHANGED_MODE) return fail("this thread already uses COM in the multi-threaded apartment");
        if (FAILED(com)) return fail(win32Error("CoInitializeEx", static_cast<unsigned long>(com)));
        comInitialised_ = true;

        auto runtime = loadRuntime();
        if (!runtime) return fail(runtime.error());
        auto folder = userDataFolder();
        if (!folder) return fail(folder.error());
        if (auto st = createWindow(); !st) return st;

        // Environment, then controller: each completes through a callback
        // that arrives while this thread pumps messages.
        // The outcome lives apart from this frame: a completion that comes
        // after create() gave up must find something valid to write to.
        auto environmentDone = std::make_shared<std::optional<HRESULT>>();
        auto onEnvironment = makeHandler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            std::function<HRESULT(HRESULT, wv::ICoreWebView2Environment*)>(
                [this, alive = alive_, environmentDone](HRESULT result, wv::ICoreWebView2Environment* environment) {
                    if (!*alive) return S_OK;
                    // The interface asked for, not the pointer as given: a
                    // newer runtime may hand over a derived one.
                    wv::ICoreWebView2Environment* asked = nullptr;
                    HRESULT outcome = result;
                    if (SUCCEEDED(result) && !environment) outcome = E_POINTER;
                    if (SUCCEEDED(outcome)) outcome = wv::queryInterface(environment, &asked);
                    if (SUCCEEDED(outcome)) environment_.reset(asked);
                    *environmentDone = outcome;
                    return S_OK;
                }));
        Com<EnvironmentOptions> options(new EnvironmentOptions(browserArguments(options_)));
        HRESULT started;
        if (runtime->loader) {
            started = runtime->loader(nullptr, folder->c_str(), options.get(), onEnvironment.get());
        } else {
            // As the loader calls it: a running browser process of the same
            // user data folder is joined, and the runtime told whether it is
            // a Fixed Version (1) or the installed Evergreen one (0).
            started = runtime->internal(TRUE, runtime->location.runtimeType(), folder->c_str(), options.get(),
                                        onEnvironment.get());
        }
        if (FAILED(started)) return fail(hresultError("the WebView2 environment could not be created", started));
        if (!pumpUntil([&] { return environmentDone->has_value(); })) {
            return fail("the WebView2 environment was not created within 60 s");
        }
        if (FAILED(**environmentDone)) {
            return fail(hresultError("the WebView2 environment could not be created", **environmentDone));
        }

        auto controllerDone = std::make_shared<std::optional<HRESULT>>();
        auto onController = makeHandler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            std::function<HRESULT(HRESULT, wv::ICoreWebView2Controller*)>(
                [this, alive = alive_, controllerDone](HRESULT result, wv::ICoreWebView2Controller* controller) {
                    if (!*alive) return S_OK;
                    if (SUCCEEDED(result) && controller) {
                        controller->AddRef();
                        controller_.reset(controller);
                    }
                    *controllerDone = SUCCEEDED(result) && !controller ? E_POINTER : result;
                    return S_OK;
                }));
        started = environment_->CreateCoreWebView2Controller(window_, onController.get());
        if (FAILED(started)) return fail(hresultError("the WebView2 controller could not be created", started));
        if (!pumpUntil([&] { return controllerDone->has_value(); })) {
            return fail("the WebView2 controller was not created within 60 s");
        }
        if (FAILED(**controllerDone)) {
            return fail(hresultError("the WebView2 controller could not be created", **controllerDone));
        }
        if (HRESULT hr = controller_->get_CoreWebView2(webview_.put()); FAILED(hr) || !webview_) {
            return fail(hresultError("the WebView2 controller has no web view", FAILED(hr) ? hr : E_POINTER));
        }
        return configure();
    }

    // Every binding shares the page's call runtime (kBindingRuntimeScript);
    // a binding adds only its global function.
    Status bindImpl(const std::string& name) override {
        addInitScript(bindingScript(name));
        return {};
    }

    void addInitScript(std::string_view script) override {
        if (!webview_) return;
        auto wide = toWide(script);
        if (!wide) return;
        ++pendingScripts_;
        auto done = makeHandler<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            std::function<HRESULT(HRESULT, LPCWSTR)>([this, alive = alive_](HRESULT, LPCWSTR) {
                if (*alive) --pendingScripts_;
                return S_OK;
            }));
        if (FAILED(webview_->AddScriptToExecuteOnDocumentCreated(wide->c_str(), done.get()))) --pendingScripts_;
    }

    void setTitle(std::string_view title) override {
        if (window_) SetWindowTextW(window_, toWide(title).value_or(L"").c_str());
    }

    void setSize(int width, int height) override {
        if (window_) SetWindowPos(window_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    bool navigateImpl(std::string_view url) override {
        if (!webview_) return false;
        // Every init script (the bindings among them) is registered before
        // the first document starts.
        if (!pumpUntil([this] { return pendingScripts_ == 0; })) return false;
        webview_->Navigate(toWide(url).value_or(L"about:blank").c_str());
        return true;
    }

    void eval(std::string_view script) override {
        if (webview_) webview_->ExecuteScript(toWide(script).value_or(L"").c_str(), nullptr);
    }

    uintptr_t nativeWindow() override { return reinterpret_cast<uintptr_t>(window_); }

    void run() override {
        MSG msg;
        while (!terminated_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    void terminate() override {
        terminated_ = true;
        if (window_) PostMessageW(window_, WM_NULL, 0, 0); // wakes GetMessageW
    }

    void destroy() override {
        {
            // Answers given from now on find no host; one handing its task
            // over right now finishes first.
            std::lock_guard lock(answerGate_->mu);
            answerGate_->host = nullptr;
        }
        {
            std::lock_guard lock(queueMu_);
            if (closed_) return;
            closed_ = true;
            queue_.clear();
        }
        terminated_ = true;
        *alive_ = false; // completions and events still on their way find nothing
        clearBindings();
        sessionEnd_ = nullptr; // it may reach what its owner has already released
        zoomChanged_ = nullptr;
        navigationFilter_ = nullptr;
        permissionHandler_ = nullptr;
        // Requests still waiting for the client are denied, while the
        // runtime can still hear it.
        while (!pendingPermissions_.empty()) answerPermission(pendingPermissions_.begin()->first, false);
        if (controller_) {
            if (webview_) {
                webview_->remove_WebMessageReceived(messageToken_);
                webview_->remove_NavigationStarting(navigationToken_);
                webview_->remove_NewWindowRequested(newWindowToken_);
                webview_->remove_WebResourceRequested(resourceToken_);
                webview_->remove_PermissionRequested(permissionToken_);
            }
            controller_->remove_AcceleratorKeyPressed(keyToken_);
            controller_->remove_ZoomFactorChanged(zoomToken_);
            controller_->Close();
        }
        webview_.reset();
        controller_.reset();
        environment_.reset();
        if (window_) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            DestroyWindow(window_);
            window_ = nullptr;
            // Wakes a run() waiting in GetMessageW on this thread, so it sees
            // the end (say, when the shutdown ran inside WM_ENDSESSION).
            PostMessageW(nullptr, WM_NULL, 0, 0);
        }
        if (comInitialised_) {
            CoUninitialize();
            comInitialised_ = false;
        }
    }

    bool dispatch(std::function<void()> task) override {
        std::lock_guard lock(queueMu_);
        if (closed_ || window_ == nullptr) return false;
        queue_.push_back(std::move(task));
        // PostMessageW, not PostThreadMessageW: a modal loop (a message box,
        // a menu) dispatches window messages but drops thread messages.
        if (queue_.size() == 1 && !PostMessageW(window_, kDispatchMessage, 0, 0)) {
            queue_.pop_back();
            return false;
        }
        return true;
    }

    void setSessionEndHandler(std::function<void()> handler) override { sessionEnd_ = std::move(handler); }

    void setPermissionHandler(std::function<void(Permission, const std::string&, std::function<void(bool)>)> decide,
                              std::function<void()> pageStarted) override {
        permissionHandler_ = std::move(decide);
        pageStartedHandler_ = std::move(pageStarted);
    }

    void setNavigationFilter(std::function<bool(const NavigationRequest&)> keep) override {
        navigationFilter_ = std::move(keep);
    }

    void setZoom(double factor) override {
        if (!terminated_ && controller_) controller_->put_ZoomFactor(factor);
    }

    // The runtime zooms with Ctrl and the wheel by itself: only its changes
    // are reported.
    void setZoomHandlers(std::function<void(int)>, std::function<void(double)> changed) override {
        zoomChanged_ = std::move(changed);
    }

private:
    Status createWindow() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &WebView2Host::procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hIcon = static_cast<HICON>(LoadImageW(wc.hInstance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0,
                                                 LR_DEFAULTSIZE | LR_SHARED));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = kWindowClass;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail(win32Error("RegisterClassExW", GetLastError()));
        }
        window_ = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 1024, 768,
                                  nullptr, nullptr, wc.hInstance, this);
        if (window_ == nullptr) return fail(win32Error("CreateWindowExW", GetLastError()));
        return {};
    }

    // Fails only when the request filter cannot be installed: without it a
    // page could reach the user's local services, so no view is better.
    Status configure() {
        Com<wv::ICoreWebView2Settings> settings;
        if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
            settings->put_AreDevToolsEnabled(options_.developerTools ? TRUE : FALSE);
            settings->put_AreDefaultContextMenusEnabled(options_.developerTools ? TRUE : FALSE);
            settings->put_IsWebMessageEnabled(TRUE);
            settings->put_AreHostObjectsAllowed(FALSE);
            settings->put_IsStatusBarEnabled(FALSE);
        }
        auto onMessage = makeHandler<wv::ICoreWebView2WebMessageReceivedEventHandler>(
            std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs*)>(
                [this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
                    if (!*alive) return S_OK;
                    LPWSTR json = nullptr;
                    LPWSTR source = nullptr;
                    if (!args || FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
                    std::string message = takeString(json);
                    // This event carries the top-level document's messages
                    // only (frames raise their own); its source says whose.
                    const std::string from = SUCCEEDED(args->get_Source(&source)) ? takeString(source) : "";
                    onWebMessage(message, CallSource{originOf(from), true});
                    return S_OK;
                }));
        webview_->add_WebMessageReceived(onMessage.get(), &messageToken_);
        // Every navigation of the top-level document (a link, a form, a
        // script, a redirect) passes the filter; WebView2 raises
        // FrameNavigationStarting, not this, for frames inside the page.
        auto onNavigation = makeHandler<wv::ICoreWebView2NavigationStartingEventHandler>(
            std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs*)>(
                [this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
                    if (!*alive || !args) return S_OK;
                    pageStarted();
                    if (pageStartedHandler_) pageStartedHandler_();
                    if (!navigationFilter_) return S_OK;
                    LPWSTR uri = nullptr;
                    if (FAILED(args->get_Uri(&uri))) return S_OK;
                    BOOL user = FALSE;
                    if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
                    if (!navigationFilter_({takeString(uri), user != FALSE})) args->put_Cancel(TRUE);
                    return S_OK;
                }));
        webview_->add_NavigationStarting(onNavigation.get(), &navigationToken_);
        // No second window ever: a new window the page asks for is handled
        // here, and a kept address loads in this view.
        auto onNewWindow = makeHandler<wv::ICoreWebView2NewWindowRequestedEventHandler>(
            std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs*)>(
                [this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
                    if (!*alive || !args || !navigationFilter_) return S_OK;
                    args->put_Handled(TRUE);
                    LPWSTR uri = nullptr;
                    if (FAILED(args->get_Uri(&uri))) return S_OK;
                    const std::string url = takeString(uri);
                    // Only the user opens a window (a page's script does not).
                    BOOL user = FALSE;
                    if (FAILED(args->get_IsUserInitiated(&user)) || !user) return S_OK;
                    if (navigationFilter_({url, true}) && webview_) {
                        webview_->Navigate(toWide(url).value_or(L"about:blank").c_str());
                    }
                    return S_OK;
                }));
        webview_->add_NewWindowRequested(onNewWindow.get(), &newWindowToken_);
        // Every permission a page or frame asks for is answered by the client,
        // which names the community's own site; the runtime's prompt would
        // name the proxy's address instead. Runs on the UI thread.
        auto onPermission = makeHandler<wv::ICoreWebView2PermissionRequestedEventHandler>(
            std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2PermissionRequestedEventArgs*)>(
                [this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2PermissionRequestedEventArgs* args) {
                    if (*alive && args) onPermissionRequest(*args);
                    return S_OK;
                }));
        webview_->add_PermissionRequested(onPermission.get(), &permissionToken_);
        // Every request of every page and frame (documents, images, scripts,
        // fetches...; not WebSockets, see kBrowserArguments) passes the page
        // reach before it leaves: one to the user's local services gets a
        // 403 made here and never reaches the network. Runs synchronously on
        // the UI thread while the request waits.
        auto onRequest = makeHandler<wv::ICoreWebView2WebResourceRequestedEventHandler>(
            std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs*)>(
                [this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
                    if (!*alive || !args) return S_OK;
                    onResourceRequest(*args);
                    return S_OK;
                }));
        HRESULT filtered = webview_->add_WebResourceRequested(onRequest.get(), &resourceToken_);
        if (SUCCEEDED(filtered)) {
            filtered = webview_->AddWebResourceRequestedFilter(L"*", wv::COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        }
        if (FAILED(filtered)) return fail(hresultError("the WebView2 request filter could not be installed", filtered));
        auto onKey = makeHandler<wv::ICoreWebView2AcceleratorKeyPressedEventHandler>(
            std::function<HRESULT(wv::ICoreWebView2Controller*, wv::ICoreWebView2AcceleratorKeyPressedEventArgs*)>(
                [this, alive = alive_](wv::ICoreWebView2Controller*,
                                       wv::ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                    if (*alive && args) onAcceleratorKey(*args);
                    return S_OK;
                }));
        controller_->add_AcceleratorKeyPressed(onKey.get(), &keyToken_);
        // Every change of the zoom, ours and the runtime's own (Ctrl and
        // the wheel), reaches the client, which keeps it.
        auto onZoom = makeHandler<wv::ICoreWebView2ZoomFactorChangedEventHandler>(
            std::function<HRESULT(wv::ICoreWebView2Controller*, IUnknown*)>(
                [this, alive = alive_](wv::ICoreWebView2Controller*, IUnknown*) {
                    double factor = 0;
                    if (*alive && zoomChanged_ && controller_ && SUCCEEDED(controller_->get_ZoomFactor(&factor))) {
                        zoomChanged_(factor);
                    }
                    return S_OK;
                }));
        controller_->add_ZoomFactorChanged(onZoom.get(), &zoomToken_);
        addInitScript(kBindingRuntimeScript);
        resizeToClient();
        controller_->put_IsVisible(IsWindowVisible(window_) ? TRUE : FALSE);
        return {};
    }

    // A call from a page: {id, name, args}. The answer settles its promise.
    void onWebMessage(const std::string& json, const CallSource& source) {
        const auto message = nlohmann::json::parse(json, nullptr, false);
        if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return;
        const auto id = message["id"].get<int64_t>();
        auto reply = [&](const std::optional<std::string>& error) {
            nlohmann::json answer{{"id", id}};
            if (error) answer["error"] = *error;
            if (webview_) webview_->PostWebMessageAsJson(toWide(answer.dump()).value_or(L"{}").c_str());
        };
        const auto name = message.value("name", nlohmann::json()).is_string() ? message["name"].get<std::string>()
                                                                              : std::string();
        const auto& args = message.value("args", nlohmann::json());
        std::optional<std::vector<PageArgument>> arguments;
        if (args.is_array()) {
            arguments.emplace();
            for (const auto& a : args) {
                arguments->push_back(a.is_string() ? PageArgument(a.get<std::string>()) : std::nullopt);
            }
        }
        if (auto st = callBinding(name, arguments, source); !st) return reply(st.error().message());
        reply(std::nullopt);
    }

    // A request the reach refuses, or one whose address cannot be read, is
    // answered with a 403 of our own. Should the environment fail to make
    // that response, the request goes ahead: the runtime offers no other way
    // to stop it here (port-bound cookies still keep the proxy's cookies off
    // it).
    void onResourceRequest(wv::ICoreWebView2WebResourceRequestedEventArgs& args) {
        Com<wv::ICoreWebView2WebResourceRequest> request;
        LPWSTR uri = nullptr;
        bool refused = true;
        if (SUCCEEDED(args.get_Request(request.put())) && request && SUCCEEDED(request->get_Uri(&uri)) && uri) {
            refused = !pageMayRequest(pageReach(), takeString(uri));
        }
        if (!refused || !environment_) return;
        Com<wv::ICoreWebView2WebResourceResponse> response;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(nullptr, 403, L"Forbidden", L"Content-Type: text/plain",
                                                               response.put())) &&
            response) {
            args.put_Response(response.get());
        }
    }

    static Permission permissionOf(wv::COREWEBVIEW2_PERMISSION_KIND kind) {
        switch (kind) {
        case wv::COREWEBVIEW2_PERMISSION_KIND_CAMERA:
            return Permission::camera;
        case wv::COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
            return Permission::microphone;
        case wv::COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
            return Permission::location;
        case wv::COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
            return Permission::notifications;
        default:
            return Permission::other; // sensors, clipboard, kinds of later runtimes
        }
    }

    // The request waits, with its args and deferral, in pendingPermissions_
    // until the client answers; the answer travels to the UI thread through
    // the host's queue and finds it by number. Whatever cannot wait (no
    // handler, no deferral) is denied at once: never DEFAULT, which would
    // bring up the runtime's own prompt.
    void onPermissionRequest(wv::ICoreWebView2PermissionRequestedEventArgs& args) {
        if (!permissionHandler_) {
            args.put_State(wv::COREWEBVIEW2_PERMISSION_STATE_DENY);
            return;
        }
        Com<wv::ICoreWebView2Deferral> deferral;
        if (FAILED(args.GetDeferral(deferral.put())) || !deferral) {
            args.put_State(wv::COREWEBVIEW2_PERMISSION_STATE_DENY);
            return;
        }
        wv::COREWEBVIEW2_PERMISSION_KIND kind = wv::COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
        if (FAILED(args.get_PermissionKind(&kind))) kind = wv::COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
        // The asking frame's address; unreadable, the origin stays empty and
        // the client refuses.
        LPWSTR uri = nullptr;
        const std::string origin = SUCCEEDED(args.get_Uri(&uri)) ? originOf(takeString(uri)) : std::string();
        const uint64_t id = ++lastPermission_;
        args.AddRef();
        PendingPermission& pending = pendingPermissions_[id];
        pending.args.reset(&args);
        pending.deferral.reset(deferral.get());
        deferral->AddRef();
        auto answer = [gate = answerGate_, alive = alive_, id](bool allowed) {
            std::lock_guard lock(gate->mu);
            if (gate->host == nullptr) return; // destroyed: the request was denied then
            gate->host->dispatch([host = gate->host, alive, id, allowed] {
                if (*alive) host->answerPermission(id, allowed);
            });
        };
        try {
            permissionHandler_(permissionOf(kind), origin, std::move(answer));
        } catch (...) {
            answerPermission(id, false); // a handler that fails answers No
        }
    }

    // UI thread. A second answer to the same request finds nothing.
    void answerPermission(uint64_t id, bool allowed) {
        auto it = pendingPermissions_.find(id);
        if (it == pendingPermissions_.end()) return;
        // Out of the map first: Complete may bring the next request in.
        auto node = pendingPermissions_.extract(it);
        node.mapped().args->put_State(allowed ? wv::COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                              : wv::COREWEBVIEW2_PERMISSION_STATE_DENY);
        node.mapped().deferral->Complete();
    }

    void onAcceleratorKey(wv::ICoreWebView2AcceleratorKeyPressedEventArgs& args) {
        wv::COREWEBVIEW2_KEY_EVENT_KIND kind{};
        UINT32 virtualKey = 0;
        if (FAILED(args.get_KeyEventKind(&kind)) || FAILED(args.get_VirtualKey(&virtualKey))) return;
        if (kind != wv::COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != wv::COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
            return;
        }
        const WinKey key{virtualKey, (GetKeyState(VK_CONTROL) & 0x8000) != 0, (GetKeyState(VK_SHIFT) & 0x8000) != 0,
                         (GetKeyState(VK_MENU) & 0x8000) != 0};
        // Ctrl+F stays with the runtime: WebView2 brings its own find bar.
        if (key == WinKey{'F', true, false, false}) return;
        const auto command = commandForKey(currentKeyCommands(), key);
        if (!command) return;
        args.put_Handled(TRUE);
        // After the event returns, through the window procedure (and so the
        // client's hook), as a menu command would arrive.
        PostMessageW(window_, WM_COMMAND, MAKEWPARAM(*command, 0), 0);
    }

    void resizeToClient() {
        if (!controller_ || !window_) return;
        RECT client{};
        GetClientRect(window_, &client);
        controller_->put_Bounds(client);
    }

    void runQueued() {
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard lock(queueMu_);
            ready.swap(queue_);
        }
        for (auto& task : ready) {
            {
                std::lock_guard lock(queueMu_);
                if (closed_) return; // destroyed by an earlier task
            }
            task();
        }
    }

    // Pumps this thread's messages until `done` or the creation limit.
    bool pumpUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kCreationLimit;
        MSG msg;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) {
                    PostQuitMessage(static_cast<int>(msg.wParam)); // for the real loop
                    return false;
                }
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            } else {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            }
        }
        return true;
    }

    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
        case kDispatchMessage:
            runQueued();
            return 0;
        case WM_SIZE:
            resizeToClient();
            break;
        case WM_MOVE:
        case WM_MOVING:
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            break;
        case WM_SHOWWINDOW:
            if (controller_) controller_->put_IsVisible(wParam ? TRUE : FALSE);
            break;
        case WM_SETFOCUS:
            if (controller_) controller_->MoveFocus(wv::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            break;
        case WM_DPICHANGED: {
            // The suggested rectangle keeps the window the same physical size.
            const RECT* r = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_QUERYENDSESSION:
            return TRUE; // nothing unsaved to ask about
        case WM_ENDSESSION:
            // The system may end the process as soon as this returns: the
            // shutdown runs here, to completion.
            if (wParam && sessionEnd_) {
                auto handler = std::move(sessionEnd_);
                handler();
            }
            return 0;
        case WM_DESTROY:
            terminated_ = true;
            PostMessageW(nullptr, WM_NULL, 0, 0);
            break;
        default:
            break;
        }
        return DefWindowProcW(window_, message, wParam, lParam);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<WebView2Host*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            self->window_ = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<WebView2Host*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
        return self->handle(message, wParam, lParam);
    }

    static Error hresultError(std::string_view what, HRESULT hr) {
        return win32Error(what, static_cast<unsigned long>(hr));
    }

    WebViewOptions options_;
    // False once destroyed. Every handler given to the runtime holds it and
    // checks it before touching the host: the runtime may deliver a
    // completion (an init script's, say) after the host has gone. UI thread.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool comInitialised_ = false;
    HWND window_ = nullptr;
    Com<wv::ICoreWebView2Environment> environment_;
    Com<wv::ICoreWebView2Controller> controller_;
    Com<wv::ICoreWebView2> webview_;
    wv::EventRegistrationToken messageToken_{};
    wv::EventRegistrationToken keyToken_{};
    wv::EventRegistrationToken zoomToken_{};
    wv::EventRegistrationToken navigationToken_{};
    wv::EventRegistrationToken newWindowToken_{};
    wv::EventRegistrationToken resourceToken_{};
    wv::EventRegistrationToken permissionToken_{};
    std::function<bool(const NavigationRequest&)> navigationFilter_; // UI thread
    std::function<void()> pageStartedHandler_;                      // UI thread
    std::function<void(Permission, const std::string&, std::function<void(bool)>)> permissionHandler_; // UI thread
    // A permission request the client has not answered yet: the args to put
    // the answer on and the deferral that hands it to the runtime, both
    // referenced until then. UI thread.
    struct PendingPermission {
        Com<wv::ICoreWebView2PermissionRequestedEventArgs> args;
        Com<wv::ICoreWebView2Deferral> deferral;
    };
    std::map<uint64_t, PendingPermission> pendingPermissions_;
    uint64_t lastPermission_ = 0;
    // How an answer from any thread reaches the host: `host` is cleared
    // under `mu` when the host is destroyed, and an answer holds `mu` while
    // it queues its task, so the host cannot go meanwhile. Shared with every
    // answer the client holds.
    struct AnswerGate {
        std::mutex mu;
        WebView2Host* host = nullptr;
    };
    std::shared_ptr<AnswerGate> answerGate_ = std::make_shared<AnswerGate>();
    std::function<void(double)> zoomChanged_; // UI thread
    int pendingScripts_ = 0;
    std::atomic<bool> terminated_{false};
    std::function<void()> sessionEnd_;

    std::mutex queueMu_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
};

} // namespace

// WebView2 starts its browser processes when the environment is created,
// inside createWebView; nothing is built ahead here yet.
std::shared_ptr<void> prewarmWebView(const WebViewOptions&) { return nullptr; }

Result<std::shared_ptr<WebView>> createWebView(const WebViewOptions& options) {
    auto host = std::make_shared<WebView2Host>(options);
    if (auto st = host->create(); !st) {
        host->destroy();
        return fail(st.error());
    }
    return std::shared_ptr<WebView>(host);
}

void markUiLoopEnded() {}

} // namespace morvia::platform
