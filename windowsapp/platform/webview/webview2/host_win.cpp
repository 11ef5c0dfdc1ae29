// The WebView2 host's creation, window and WebView calls (see host_win.h;
// the runtime's events are in host_events_win.cpp).
#include "platform/webview/webview2/host_win.h"

#include <objbase.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {
namespace {

namespace wv = webview2;
using namespace std::chrono_literals;

constexpr wchar_t kWindowClass[] = L"MorviaCommunityWindow";
constexpr UINT kDispatchMessage = WM_APP + 10; // queued tasks are waiting
// A first start on a slow machine unpacks the browser's profile.
constexpr auto kCreationLimit = 60s;

// A JSON string literal of `text`, for page scripts.
std::string jsonLiteral(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The global function of one binding, calling through the page's call
// runtime (window.__morviaCalls, resources/webview2_calls.js).
std::string bindingScript(const std::string& name) {
    const std::string literal = jsonLiteral(name);
    return "(() => { const c = window.__morviaCalls; if (!c) return; window[" + literal +
           "] = function (...args) { return c.call(" + literal + ", args); }; })();";
}

} // namespace

Status WebView2Host::create() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (com == RPC_E_CHANGED_MODE) return fail("this thread already uses COM in the multi-threaded apartment");
    if (FAILED(com)) return fail(win32Error("CoInitializeEx", static_cast<unsigned long>(com)));
    comInitialised_ = true;

    auto runtime = wv::loadRuntime();
    if (!runtime) return fail(runtime.error());
    auto folder = wv::userDataFolder();
    if (!folder) return fail(folder.error());
    if (auto st = createWindow(); !st) return st;
    // Environment, then controller: each completes through a callback
    // that arrives while this thread pumps messages.
    if (auto st = createEnvironment(*runtime, *folder); !st) return st;
    if (auto st = createController(); !st) return st;
    return configure();
}

Status WebView2Host::createEnvironment(const wv::RuntimeEntry& runtime, const std::wstring& folder) {
    // The outcome lives apart from this frame: a completion that comes
    // after create() gave up must find something valid to write to.
    auto environmentDone = std::make_shared<std::optional<HRESULT>>();
    auto onEnvironment = wv::makeHandler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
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
    wv::Com<wv::ICoreWebView2EnvironmentOptions> options; // held until the environment is there
    const HRESULT started = wv::startEnvironment(runtime, folder, options_, onEnvironment.get(), options);
    if (FAILED(started)) return fail(wv::hresultError("the WebView2 environment could not be created", started));
    if (!pumpUntil([&] { return environmentDone->has_value(); })) {
        return fail("the WebView2 environment was not created within 60 s");
    }
    if (FAILED(**environmentDone)) {
        return fail(wv::hresultError("the WebView2 environment could not be created", **environmentDone));
    }
    return {};
}

Status WebView2Host::createController() {
    auto controllerDone = std::make_shared<std::optional<HRESULT>>();
    auto onController = wv::makeHandler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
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
    const HRESULT started = environment_->CreateCoreWebView2Controller(window_, onController.get());
    if (FAILED(started)) return fail(wv::hresultError("the WebView2 controller could not be created", started));
    if (!pumpUntil([&] { return controllerDone->has_value(); })) {
        return fail("the WebView2 controller was not created within 60 s");
    }
    if (FAILED(**controllerDone)) {
        return fail(wv::hresultError("the WebView2 controller could not be created", **controllerDone));
    }
    if (HRESULT hr = controller_->get_CoreWebView2(webview_.put()); FAILED(hr) || !webview_) {
        return fail(wv::hresultError("the WebView2 controller has no web view", FAILED(hr) ? hr : E_POINTER));
    }
    return {};
}

Status WebView2Host::bindImpl(const std::string& name) {
    addInitScript(bindingScript(name));
    return {};
}

void WebView2Host::addInitScript(std::string_view script) {
    if (!webview_) return;
    auto wide = toWide(script);
    if (!wide) return;
    ++pendingScripts_;
    auto done = wv::makeHandler<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        std::function<HRESULT(HRESULT, LPCWSTR)>([this, alive = alive_](HRESULT, LPCWSTR) {
            if (*alive) --pendingScripts_;
            return S_OK;
        }));
    if (FAILED(webview_->AddScriptToExecuteOnDocumentCreated(wide->c_str(), done.get()))) --pendingScripts_;
}

void WebView2Host::setTitle(std::string_view title) {
    if (window_) SetWindowTextW(window_, toWide(title).value_or(L"").c_str());
}

void WebView2Host::setSize(int width, int height) {
    if (window_) SetWindowPos(window_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool WebView2Host::navigateImpl(std::string_view url) {
    if (!webview_) return false;
    // Every init script (the bindings among them) is registered before
    // the first document starts.
    if (!pumpUntil([this] { return pendingScripts_ == 0; })) return false;
    webview_->Navigate(toWide(url).value_or(L"about:blank").c_str());
    return true;
}

void WebView2Host::eval(std::string_view script) {
    if (webview_) webview_->ExecuteScript(toWide(script).value_or(L"").c_str(), nullptr);
}

void WebView2Host::run() {
    MSG msg;
    while (!terminated_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void WebView2Host::terminate() {
    terminated_ = true;
    if (window_) PostMessageW(window_, WM_NULL, 0, 0); // wakes GetMessageW
}

void WebView2Host::setZoom(double factor) {
    if (!terminated_ && controller_) controller_->put_ZoomFactor(factor);
}

// After the core closed (WebViewCore::destroy): its requests were denied
// while the runtime could still hear it.
void WebView2Host::destroyImpl() {
    if (!*alive_) return;
    terminated_ = true;
    *alive_ = false; // completions and events still on their way find nothing
    sessionEnd_ = nullptr; // it may reach what its owner has already released
    zoomChanged_ = nullptr;
    navigationFilter_ = nullptr;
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

// One message for every task waiting: the first task posts it and the
// window procedure runs them all. PostMessageW, not PostThreadMessageW: a
// modal loop (a message box, a menu) dispatches window messages but drops
// thread messages.
bool WebView2Host::wakeImpl(size_t waiting) {
    if (window_ == nullptr) return false;
    if (waiting > 1) return true;
    return PostMessageW(window_, kDispatchMessage, 0, 0) != FALSE;
}

Status WebView2Host::createWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &WebView2Host::procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = static_cast<HICON>(
        LoadImageW(wc.hInstance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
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

void WebView2Host::resizeToClient() {
    if (!controller_ || !window_) return;
    RECT client{};
    GetClientRect(window_, &client);
    controller_->put_Bounds(client);
}

// Pumps this thread's messages until `done` or the creation limit.
bool WebView2Host::pumpUntil(const std::function<bool()>& done) {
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

LRESULT WebView2Host::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kDispatchMessage:
        runDispatched();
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

LRESULT CALLBACK WebView2Host::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<WebView2Host*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<WebView2Host*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

} // namespace morvia::platform
