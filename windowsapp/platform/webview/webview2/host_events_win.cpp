// The runtime's events the WebView2 host handles (see host_win.h): calls
// from the page, navigations and new windows through the filter,
// permission requests (waiting in the core), the request filter, shortcut
// keys and zoom changes. Every handler runs on the UI thread and checks
// that the host is still alive before it touches it.
#include "platform/webview/webview2/host_win.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/page_reach.h"
#include "platform/win/win_text.h"
#include "platform/window/key_commands_win.h"
#include "resources/resources.h"

namespace morvia::platform {
namespace {

namespace wv = webview2;
using wv::Com;
using wv::makeHandler;
using wv::takeString;

Permission permissionOf(wv::COREWEBVIEW2_PERMISSION_KIND kind) {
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

} // namespace

// Fails only when the request filter cannot be installed: without it a
// page could reach the user's local services, so no view is better.
Status WebView2Host::configure() {
    applySettings();
    addPageHandlers();
    if (auto st = addRequestFilter(); !st) return st;
    addControllerHandlers();
    // The page side of every binding (platform/webview/resources/
    // webview2_calls.js, window.__morviaCalls): calls post {id, name, args}
    // to the host and wait for {id} (resolve) or {id, error} (reject).
    addInitScript(resources::webview2CallsScript);
    resizeToClient();
    controller_->put_IsVisible(IsWindowVisible(window_) ? TRUE : FALSE);
    return {};
}

void WebView2Host::applySettings() {
    Com<wv::ICoreWebView2Settings> settings;
    if (FAILED(webview_->get_Settings(settings.put())) || !settings) return;
    settings->put_AreDevToolsEnabled(options_.developerTools ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(options_.developerTools ? TRUE : FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
}

void WebView2Host::addPageHandlers() {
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
    auto onNavigation = makeHandler<wv::ICoreWebView2NavigationStartingEventHandler>(
        std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs*)>(
            [this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
                if (*alive && args) onNavigationStarting(*args);
                return S_OK;
            }));
    webview_->add_NavigationStarting(onNavigation.get(), &navigationToken_);
    auto onNewWindowRequested = makeHandler<wv::ICoreWebView2NewWindowRequestedEventHandler>(
        std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs*)>(
            [this, alive = alive_](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
                if (*alive && args) onNewWindow(*args);
                return S_OK;
            }));
    webview_->add_NewWindowRequested(onNewWindowRequested.get(), &newWindowToken_);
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
}

// Every request of every page and frame (documents, images, scripts,
// fetches...; not WebSockets, see the browser switches in
// environment_win.cpp) passes the page reach before it leaves: one to the
// user's local services gets a 403 made here and never reaches the
// network. Runs synchronously on the UI thread while the request waits.
Status WebView2Host::addRequestFilter() {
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
    if (FAILED(filtered)) return fail(wv::hresultError("the WebView2 request filter could not be installed", filtered));
    return {};
}

void WebView2Host::addControllerHandlers() {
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
}

// A call from a page: {id, name, args}. The answer settles its promise.
void WebView2Host::onWebMessage(const std::string& json, const CallSource& source) {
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

// Every navigation of the top-level document (a link, a form, a script, a
// redirect) passes the filter; WebView2 raises FrameNavigationStarting, not
// this, for frames inside the page.
void WebView2Host::onNavigationStarting(wv::ICoreWebView2NavigationStartingEventArgs& args) {
    pageStarted();
    if (!navigationFilter_) return;
    LPWSTR uri = nullptr;
    if (FAILED(args.get_Uri(&uri))) return;
    BOOL user = FALSE;
    if (FAILED(args.get_IsUserInitiated(&user))) user = FALSE;
    if (!navigationFilter_({takeString(uri), user != FALSE})) args.put_Cancel(TRUE);
}

// No second window ever: a new window the page asks for is handled here,
// and a kept address loads in this view.
void WebView2Host::onNewWindow(wv::ICoreWebView2NewWindowRequestedEventArgs& args) {
    if (!navigationFilter_) return;
    args.put_Handled(TRUE);
    LPWSTR uri = nullptr;
    if (FAILED(args.get_Uri(&uri))) return;
    const std::string url = takeString(uri);
    // Only the user opens a window (a page's script does not).
    BOOL user = FALSE;
    if (FAILED(args.get_IsUserInitiated(&user)) || !user) return;
    if (navigationFilter_({url, true}) && webview_) {
        webview_->Navigate(toWide(url).value_or(L"about:blank").c_str());
    }
}

// A request the reach refuses, or one whose address cannot be read, is
// answered with a 403 of our own. Should the environment fail to make
// that response, the request goes ahead: the runtime offers no other way
// to stop it here (port-bound cookies still keep the proxy's cookies off
// it).
void WebView2Host::onResourceRequest(wv::ICoreWebView2WebResourceRequestedEventArgs& args) {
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

// The request waits in the core, with its args and deferral referenced,
// until the client answers. Whatever cannot wait (no handler, no deferral)
// is denied at once: never DEFAULT, which would bring up the runtime's own
// prompt.
void WebView2Host::onPermissionRequest(wv::ICoreWebView2PermissionRequestedEventArgs& args) {
    if (!permissionsAnswered()) {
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
    // The args to put the answer on and the deferral that hands it to the
    // runtime, both referenced until the answer.
    struct Waiting {
        Com<wv::ICoreWebView2PermissionRequestedEventArgs> args;
        Com<wv::ICoreWebView2Deferral> deferral;
    };
    auto waiting = std::make_shared<Waiting>();
    args.AddRef();
    waiting->args.reset(&args);
    deferral->AddRef();
    waiting->deferral.reset(deferral.get());
    askPermission(permissionOf(kind), origin, [waiting](bool allowed) {
        waiting->args->put_State(allowed ? wv::COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                         : wv::COREWEBVIEW2_PERMISSION_STATE_DENY);
        waiting->deferral->Complete();
    });
}

void WebView2Host::onAcceleratorKey(wv::ICoreWebView2AcceleratorKeyPressedEventArgs& args) {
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

} // namespace morvia::platform
