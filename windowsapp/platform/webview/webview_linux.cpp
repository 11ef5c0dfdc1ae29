// The WebKitGTK engine of the web view (see webview.h): the view in a GTK
// window with its find bar (find_bar_linux.h), the page filter compiled
// from the reach, downloads, permission requests (waiting in the core) and
// the calls from the page.
#include "platform/webview/webview.h"
#include "platform/webview/webview_core.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/gtk/ui_thread_linux.h"
#include "platform/system/random.h"
#include "platform/webview/find_bar_linux.h"
#include "platform/webview/page_reach.h"
#include "platform/webview/webkit_uri_linux.h"
#include "platform/webview/spelling_languages.h"
#include "platform/window/window_tracking_linux.h"

namespace morvia::platform {
namespace {

// Shared between the view and what GTK and WebKit call back later (the
// dispatch queue's wake-ups, downloads, the filter's compilation): each
// checks `alive` on the UI thread before it touches the view.
struct ViewState {
    bool alive = true; // UI thread only; false once the window is gone
};

// The page-side stand-in of a binding: a global function that posts its
// arguments to the named message handler and returns the reply's promise.
// WebKitGTK delivers messages from every frame and does not say which one
// sent them, so the function exists only in a top-level document of the
// app's own origin (the script is injected in top frames only) and sends
// the view's key with every call; a frame posting to the handler directly
// cannot know the key. The key lives in the closure only, where even the
// page's own scripts cannot read it.
std::string bindingScript(const std::string& name, const std::string& ownOrigin, const std::string& key) {
    const std::string literal = nlohmann::json(name).dump();
    return "(() => { const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[" +
           literal + "]; if (!h || window.top !== window || location.origin !== " +
           nlohmann::json(ownOrigin).dump() + ") return; const k = " + nlohmann::json(key).dump() + "; window[" +
           literal + "] = function (...args) { return h.postMessage([k, args]); }; })();";
}

// A key no page can guess: 16 random bytes as hex. Without the system's
// generator no key is safe: empty, and no call is answered.
std::string newCallKey() {
    const auto bytes = secureRandomBytes(16);
    return bytes ? hexEncode(*bytes) : std::string();
}

// Addresses a frame loads by itself (WebKit decides for the other schemes).
bool webBased(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return true;
    std::string scheme = url.substr(0, colon);
    for (char& ch : scheme) ch = static_cast<char>(g_ascii_tolower(ch));
    for (const char* s : {"http", "https", "about", "blob", "data", "javascript", "file"}) {
        if (scheme == s) return true;
    }
    return false;
}

// Whether a GPU can draw for the web engine: a DRM render node this user
// may open. Without one, accelerated drawing runs on a software GL
// rasteriser, which draws no faster than the engine's own CPU path and
// holds the most memory of anything in the engine (about 85 MB over the
// client and the web process under Xvfb).
bool gpuRenderNodeAvailable() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (dir == nullptr) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (!g_str_has_prefix(name, "renderD")) continue;
        const std::string path = std::string("/dev/dri/") + name;
        if (access(path.c_str(), R_OK | W_OK) == 0) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

// Drawing on the CPU (no compositing, no WebGL) unless a GPU can help.
// MORVIA_HARDWARE_ACCELERATION=always keeps WebKit's own policy even
// without a render node (a site that needs WebGL on a virtual machine);
// =never draws on the CPU even with one.
bool softwareDrawing() {
    const char* choice = g_getenv("MORVIA_HARDWARE_ACCELERATION");
    if (choice != nullptr && g_ascii_strcasecmp(choice, "always") == 0) return false;
    if (choice != nullptr && g_ascii_strcasecmp(choice, "never") == 0) return true;
    return !gpuRenderNodeAvailable();
}

// The client's explicit proxy for what the engine loads itself; without
// one, WebKit follows the system's settings (GIO), as the client does.
// WebKit asks for a proxy's sign-in through the view's "authenticate"
// signal, which is left to its own dialog.
void applyProxy(WebKitWebContext* context, const std::string& proxy) {
    if (proxy.empty()) return;
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (proxy == "direct") {
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    // Loopback addresses only: an entry "localhost" would also match every
    // *.localhost name, which the client's own connections send through
    // the proxy.
    const char* const loopback[] = {"127.0.0.0/8", "::1", nullptr};
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), loopback);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

class WebKitView final : public WebViewCore {
public:
    explicit WebKitView(const WebViewOptions& options) : state_(std::make_shared<ViewState>()), callKey_(newCallKey()) {
        context_ = webkit_web_context_new_ephemeral(); // no cookie or cache on disk
        applyProxy(context_, options.proxy);
        // Spelling in the site's text fields, in the user's languages.
        const std::vector<std::string> languages = spellingLanguages(g_get_language_names());
        std::vector<const gchar*> names;
        for (const auto& l : languages) names.push_back(l.c_str());
        names.push_back(nullptr);
        webkit_web_context_set_spell_checking_languages(context_, names.data());
        webkit_web_context_set_spell_checking_enabled(context_, TRUE);
        content_ = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             content_, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, options.developerTools ? TRUE : FALSE);
        // Calls in the site: camera, microphone and screen through WebRTC,
        // each asked of the user (permission-request) before any is used.
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_webrtc(settings, TRUE);
        if (softwareDrawing()) {
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // The find bar above the page, hidden until asked for.
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        findBar_ = std::make_unique<FindBar>(view_);
        gtk_box_pack_start(GTK_BOX(column), findBar_->widget(), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), column);
        gtk_widget_show_all(column);
        g_signal_connect(view_, "scroll-event", G_CALLBACK(onScroll), this);
        g_signal_connect(context_, "download-started", G_CALLBACK(onDownloadStarted), this);
        g_signal_connect(view_, "permission-request", G_CALLBACK(onPermissionRequest), this);
        gtkwin::track(window_);
        g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroyed), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
        g_signal_connect(view_, "create", G_CALLBACK(onCreateWindow), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
        // The user's own clicks and keys, for downloads (WebKit tells no
        // download's gesture); the page gets every event as before.
        g_signal_connect(view_, "button-press-event", G_CALLBACK(onUserInput), this);
        g_signal_connect(view_, "key-press-event", G_CALLBACK(onUserInput), this);
    }

    static gboolean onUserInput(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<WebKitView*>(data)->lastInput_ = std::chrono::steady_clock::now();
        return FALSE;
    }
    // How long after a click or key a download still counts as the user's.
    static constexpr std::chrono::seconds kInputReach{5};

    ~WebKitView() override {
        destroy();
        g_object_unref(content_);
        g_object_unref(context_);
    }

    // One message handler per binding, named after it; its calls carry the
    // name to the core through a route the signal owns (freed with the
    // content manager).
    Status bindImpl(const std::string& name) override {
        if (!state_->alive) return fail("the web view was destroyed");
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, name.c_str(),
                                                                                     nullptr)) {
            return fail("the message handler " + name + " could not be registered");
        }
        const std::string signal = "script-message-with-reply-received::" + name;
        g_signal_connect_data(content_, signal.c_str(), G_CALLBACK(onScriptMessage), new BindingRoute{this, name},
                              +[](gpointer route, GClosure*) { delete static_cast<BindingRoute*>(route); },
                              GConnectFlags(0));
        addInitScript(bindingScript(name, pageReach().ownOrigin, callKey_));
        return {};
    }

    // The reach's rules as a compiled content filter, which WebKit applies
    // to every request of every frame, WebSockets included. Compiling takes
    // a few milliseconds off the UI thread; a navigation asked for
    // meanwhile waits for it, so no page ever loads unfiltered.
    void pageReachImpl(const PageReach& reach) override {
        if (!state_->alive) return;
        gchar* folder = g_dir_make_tmp("morvia-filter-XXXXXX", nullptr);
        if (folder == nullptr) {
            filterFailed_ = "no folder for the page filter";
            return;
        }
        filterFolder_ = folder;
        g_free(folder);
        filterPending_ = true;
        WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(filterFolder_.c_str());
        const std::string rules = contentFilterRules(reach);
        GBytes* source = g_bytes_new(rules.data(), rules.size());
        webkit_user_content_filter_store_save(store, "page-reach", source, nullptr, onFilterCompiled,
                                              new FilterCompilation{this, state_, store});
        g_bytes_unref(source);
    }

    void addInitScript(std::string_view script) override {
        if (!state_->alive) return;
        WebKitUserScript* s = webkit_user_script_new(std::string(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, s);
        webkit_user_script_unref(s);
    }

    void setTitle(std::string_view title) override {
        if (state_->alive) gtk_window_set_title(window_, std::string(title).c_str());
    }

    void setSize(int width, int height) override {
        if (!state_->alive) return;
        gtk_window_set_default_size(window_, width, height);
        gtk_window_resize(window_, width, height);
    }

    bool navigateImpl(std::string_view url) override {
        if (!state_->alive) return false;
        if (filterPending_) {
            pendingNavigation_ = std::string(url);
            return true;
        }
        if (filterFailed_) {
            showFilterFailure();
            return true;
        }
        webkit_web_view_load_uri(view_, std::string(url).c_str());
        return true;
    }

    void eval(std::string_view script) override {
        if (!state_->alive) return;
        const std::string text(script);
        webkit_web_view_evaluate_javascript(view_, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    uintptr_t nativeWindow() override { return state_->alive ? reinterpret_cast<uintptr_t>(window_) : 0; }

    void run() override {
        if (state_->alive) gtk_main();
    }

    void terminate() override {
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    // After the core closed (WebViewCore::destroy).
    void destroyImpl() override {
        if (state_->alive) gtk_widget_destroy(GTK_WIDGET(window_)); // runs onWindowDestroyed
    }

    // Linux sessions end the client with SIGTERM, which takes the
    // termination path: there is no session end to hand over.
    void setSessionEndHandler(std::function<void()>) override {}

    void setNavigationFilter(std::function<bool(const NavigationRequest&)> keep) override {
        navigationFilter_ = std::move(keep);
    }

    void setZoom(double factor) override {
        if (state_->alive) webkit_web_view_set_zoom_level(view_, factor);
    }

    // WebKitGTK zooms only when told to; the wheel gesture is the client's.
    void setZoomHandlers(std::function<void(int)> step, std::function<void(double)>) override {
        zoomStep_ = std::move(step);
    }

    void setDownloadHandlers(std::function<Result<std::filesystem::path>(const std::string&, bool)> destination,
                             std::function<void(const std::filesystem::path&, const Status&)> finished) override {
        downloadDestination_ = std::move(destination);
        downloadFinished_ = std::move(finished);
    }

    bool showFind() override {
        if (!state_->alive) return false;
        findBar_->show();
        return true;
    }

protected:
    // One wake-up per task, each running the oldest one: the tasks keep
    // their place among the other work queued on the UI thread.
    bool wakeImpl(size_t) override {
        return gtkui::post([state = state_, this] {
            if (state->alive) runDispatched(1);
        });
    }

private:
    // --- downloads -------------------------------------------------------------
    // One download's state, owned by the download object (freed with it).
    struct DownloadState {
        WebKitView* view;
        std::shared_ptr<ViewState> alive; // the view may be gone before the download ends
        std::filesystem::path file;       // empty until a destination was given
        std::optional<std::string> error;
    };

    static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        // Downloads the view does not hand over stay WebKit's (there are
        // none here: the context is this view's own).
        if (!self->downloadDestination_) return;
        auto* state = new DownloadState{self, self->state_, {}, std::nullopt};
        g_object_set_data_full(G_OBJECT(download), "morvia-download", state,
                               [](gpointer p) { delete static_cast<DownloadState*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), state);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer p) {
                             static_cast<DownloadState*>(p)->error = error ? error->message : "the download failed";
                         }), state);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                             auto* state = static_cast<DownloadState*>(p);
                             if (state->file.empty() || !state->alive->alive) return;
                             const Status result = state->error ? fail(*state->error) : Status{};
                             if (state->view->downloadFinished_) state->view->downloadFinished_(state->file, result);
                         }), state);
    }

    static gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer p) {
        auto* state = static_cast<DownloadState*>(p);
        if (!state->alive->alive || !state->view->downloadDestination_) {
            webkit_download_cancel(download);
            return TRUE;
        }
        const bool gesture = std::chrono::steady_clock::now() - state->view->lastInput_ < kInputReach;
        auto file = state->view->downloadDestination_(suggested ? suggested : "", gesture);
        gchar* uri = file ? g_filename_to_uri(file->c_str(), nullptr, nullptr) : nullptr;
        if (uri == nullptr) {
            webkit_download_cancel(download);
            return TRUE;
        }
        state->file = *file;
        // The file is the reservation made for this download: empty, ours.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
        return TRUE;
    }

    // --- permissions ------------------------------------------------------------
    static Permission permissionOf(WebKitPermissionRequest* request) {
        if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return Permission::notifications;
        if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return Permission::location;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            if (webkit_user_media_permission_is_for_display_device(media)) return Permission::screen;
            const bool audio = webkit_user_media_permission_is_for_audio_device(media);
            const bool video = webkit_user_media_permission_is_for_video_device(media);
            if (audio && video) return Permission::cameraAndMicrophone;
            if (video) return Permission::camera;
            if (audio) return Permission::microphone;
        }
        return Permission::other;
    }

    std::string pageOrigin() const {
        const gchar* uri = webkit_web_view_get_uri(view_);
        if (uri == nullptr) return {};
        WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
        gchar* text = webkit_security_origin_to_string(origin);
        std::string out = text ? text : "";
        g_free(text);
        webkit_security_origin_unref(origin);
        return out;
    }

    // The request waits in the core, referenced, until it is answered (or
    // denied when the view ends).
    static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (!self->permissionsAnswered()) {
            webkit_permission_request_deny(request);
            return TRUE;
        }
        auto* held = WEBKIT_PERMISSION_REQUEST(g_object_ref(request));
        self->askPermission(permissionOf(request), self->pageOrigin(), [held](bool allowed) {
            if (allowed) {
                webkit_permission_request_allow(held);
            } else {
                webkit_permission_request_deny(held);
            }
            g_object_unref(held);
        });
        return TRUE;
    }

    // Ctrl and the wheel: one zoom step per notch (smooth scrolling adds
    // its deltas up to whole steps); everything else scrolls the page.
    static gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (!(event->state & GDK_CONTROL_MASK) || !self->zoomStep_) return FALSE;
        int direction = 0;
        if (event->direction == GDK_SCROLL_UP) direction = 1;
        if (event->direction == GDK_SCROLL_DOWN) direction = -1;
        if (event->direction == GDK_SCROLL_SMOOTH) {
            self->smoothScroll_ -= event->delta_y;
            if (self->smoothScroll_ >= 1.0) direction = 1;
            if (self->smoothScroll_ <= -1.0) direction = -1;
            if (direction != 0) self->smoothScroll_ = 0;
        }
        if (direction != 0) self->zoomStep_(direction);
        return TRUE;
    }

    static void onWindowDestroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        // Requests still waiting are denied, queued tasks dropped.
        self->closeCore();
        self->state_->alive = false;
        // A window closed for good ends the loop, as a closed native window does.
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    // A user's click or form goes through the filter before anything is
    // requested. Other navigations (scripts, redirects) can only be told
    // from a frame's by their response, so the top-level document's is
    // filtered there; it counts as the user's only when it ends a kept
    // navigation the user started moments before (a click on a link the
    // site redirects), never a script's later one. Addresses WebKit does not
    // load itself (mailto:, custom schemes) are decided at once, from any
    // frame, and leave the app only with a gesture. New windows open only
    // for a gesture; a kept one loads here.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (!self->navigationFilter_) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const std::string url = uriOf(webkit_navigation_action_get_request(action));
            const bool gesture = webkit_navigation_action_is_user_gesture(action);
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                webkit_policy_decision_ignore(decision);
                if (gesture && self->navigationFilter_({url, true})) {
                    self->gestureUntil_ = std::chrono::steady_clock::now() + kGestureReach;
                    self->navigate(url);
                }
                return TRUE;
            }
            if (!gesture && webBased(url)) return FALSE;
            if (self->navigationFilter_({url, gesture})) {
                if (gesture) self->gestureUntil_ = std::chrono::steady_clock::now() + kGestureReach;
                return FALSE;
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            const std::string url = uriOf(webkit_response_policy_decision_get_request(response));
            const bool gesture = std::chrono::steady_clock::now() < self->gestureUntil_;
            self->gestureUntil_ = {}; // one response per gesture
            if (self->navigationFilter_({url, gesture})) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // How long after a click its navigation's response still counts as the
    // user's (a site that redirects a link through its own address).
    static constexpr std::chrono::seconds kGestureReach{10};

    // window.open: no second view ever; with the user's gesture, a kept
    // address loads in this one.
    static GtkWidget* onCreateWindow(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (!webkit_navigation_action_is_user_gesture(action)) return nullptr;
        const std::string url = uriOf(webkit_navigation_action_get_request(action));
        if (self->navigationFilter_ && self->navigationFilter_({url, true})) self->navigate(url);
        return nullptr;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (event != WEBKIT_LOAD_STARTED) return;
        self->pageStarted();
    }

    // --- the page filter ------------------------------------------------------
    struct FilterCompilation {
        WebKitView* view;
        std::shared_ptr<ViewState> alive;
        WebKitUserContentFilterStore* store; // owned
    };

    static void onFilterCompiled(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<FilterCompilation> compilation(static_cast<FilterCompilation*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(compilation->store, result, &error);
        g_object_unref(compilation->store);
        if (!compilation->alive->alive) {
            if (filter) webkit_user_content_filter_unref(filter);
            if (error) g_error_free(error);
            return;
        }
        WebKitView* self = compilation->view;
        self->filterPending_ = false;
        if (filter) {
            webkit_user_content_manager_add_filter(self->content_, filter);
            webkit_user_content_filter_unref(filter);
        } else {
            self->filterFailed_ = error ? error->message : "the page filter could not be compiled";
        }
        if (error) g_error_free(error);
        self->removeFilterFolder(); // the filter stays mapped in memory
        if (auto url = std::exchange(self->pendingNavigation_, std::nullopt)) self->navigateImpl(*url);
    }

    void removeFilterFolder() {
        if (filterFolder_.empty()) return;
        if (GDir* dir = g_dir_open(filterFolder_.c_str(), 0, nullptr)) {
            while (const char* name = g_dir_read_name(dir)) g_remove((filterFolder_ + "/" + name).c_str());
            g_dir_close(dir);
        }
        g_rmdir(filterFolder_.c_str());
        filterFolder_.clear();
    }

    // Without the filter no page is shown: the user's local services would
    // be in every page's reach.
    void showFilterFailure() {
        const std::string html =
            "<!doctype html><meta charset=utf-8><title>Morvia Community</title><p>The page could not be protected, "
            "so it is not shown: " + nlohmann::json(*filterFailed_).dump() + "</p>";
        webkit_web_view_load_html(view_, html.c_str(), "about:blank");
    }

    // --- calls from the page ------------------------------------------------
    struct BindingRoute {
        WebKitView* view;
        std::string name;
    };

    // No binding takes more than a few arguments; a longer list is refused
    // before its items are read (a page could post millions), with the
    // core's usual "expected N text arguments".
    static constexpr size_t kMostPageArguments = 16;

    // The arguments the page posted (the binding's script always posts a
    // list); nullopt for anything else.
    static std::optional<std::vector<PageArgument>> pageArguments(JSCValue* value) {
        if (!jsc_value_is_array(value)) return std::nullopt;
        JSCValue* length = jsc_value_object_get_property(value, "length");
        const auto count = static_cast<size_t>(std::max(jsc_value_to_int32(length), 0));
        g_object_unref(length);
        if (count > kMostPageArguments) return std::nullopt;
        std::vector<PageArgument> arguments;
        arguments.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
            PageArgument argument;
            if (jsc_value_is_string(item)) {
                char* text = jsc_value_to_string(item);
                argument = text;
                g_free(text);
            }
            arguments.push_back(std::move(argument));
            g_object_unref(item);
        }
        return arguments;
    }

    // The binding's script posts [key, arguments]; anything else came from
    // somewhere other than the app's own top-level page.
    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
        const auto* route = static_cast<const BindingRoute*>(data);
        WebKitView* self = route->view;
        CallSource source;
        std::optional<std::vector<PageArgument>> arguments;
        if (jsc_value_is_array(value)) {
            JSCValue* key = jsc_value_object_get_property_at_index(value, 0);
            if (jsc_value_is_string(key) && !self->callKey_.empty()) {
                char* text = jsc_value_to_string(key);
                if (text != nullptr && self->callKey_ == text) source = {self->pageReach().ownOrigin, true};
                g_free(text);
            }
            g_object_unref(key);
            if (source.topLevel) {
                JSCValue* list = jsc_value_object_get_property_at_index(value, 1);
                arguments = pageArguments(list);
                g_object_unref(list);
            }
        }
        if (auto st = self->callBinding(route->name, arguments, source); !st) {
            webkit_script_message_reply_return_error_message(reply, st.error().message().c_str());
            return TRUE;
        }
        JSCValue* undefined = jsc_value_new_undefined(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, undefined);
        g_object_unref(undefined);
        return TRUE;
    }

    std::shared_ptr<ViewState> state_;
    const std::string callKey_; // empty when no key could be made: no call is answered
    std::optional<std::string> pendingNavigation_;   // UI thread; waits for the filter
    bool filterPending_ = false;                      // UI thread
    std::optional<std::string> filterFailed_;         // UI thread
    std::string filterFolder_;                        // UI thread; removed once compiled
    std::chrono::steady_clock::time_point gestureUntil_{}; // UI thread; a kept gesture's response may leave
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    std::function<bool(const NavigationRequest&)> navigationFilter_; // UI thread
    std::function<void(int)> zoomStep_;                        // UI thread
    std::function<Result<std::filesystem::path>(const std::string&, bool)> downloadDestination_; // UI thread
    std::chrono::steady_clock::time_point lastInput_{}; // UI thread: the user's last click or key in the page
    std::function<void(const std::filesystem::path&, const Status&)> downloadFinished_;    // UI thread
    double smoothScroll_ = 0;                                  // UI thread
    std::unique_ptr<FindBar> findBar_; // its widgets are the window's
};

} // namespace

namespace {
// The view built ahead by prewarmWebView, until createWebView takes it or
// the token discards it. UI thread only.
std::shared_ptr<WebKitView> prewarmed;
WebViewOptions prewarmedOptions;
} // namespace

std::shared_ptr<void> prewarmWebView(const WebViewOptions& options) {
    if (!gtkui::ensureInitialised()) return nullptr;
    prewarmed = std::make_shared<WebKitView>(options);
    prewarmedOptions = options;
    struct Discard {
        ~Discard() {
            if (auto view = std::exchange(prewarmed, nullptr)) view->destroy();
        }
    };
    return std::make_shared<Discard>();
}

Result<std::shared_ptr<WebView>> createWebView(const WebViewOptions& options) {
    if (!gtkui::ensureInitialised()) return fail("no display is available for the window");
    if (prewarmed && prewarmedOptions == options) {
        return std::shared_ptr<WebView>(std::exchange(prewarmed, nullptr));
    }
    return std::make_shared<WebKitView>(options);
}

} // namespace morvia::platform


namespace morvia::platform {

void markUiLoopEnded() { gtkui::markClosed(); }

} // namespace morvia::platform
