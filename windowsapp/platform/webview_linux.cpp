#include "platform/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/gtk_ui_linux.h"

namespace morvia::platform {
namespace {

// Shared between the view and the tasks queued for it: a task checks
// `alive` on the UI thread before it touches the view.
struct ViewState {
    std::mutex mu;
    bool closing = false; // guarded by mu; set by destroy() and by the window's end
    bool alive = true;    // UI thread only
};

struct Binding {
    size_t argumentCount = 0;
    std::function<void(const std::vector<std::string>&)> handler;
};

// The page-side stand-in of a binding: a global function that posts its
// arguments to the named message handler and returns the reply's promise.
std::string bindingScript(const std::string& name) {
    const std::string literal = nlohmann::json(name).dump();
    return "(() => { const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[" +
           literal + "]; if (!h) return; window[" + literal +
           "] = function (...args) { return h.postMessage(args); }; })();";
}

class WebKitView final : public WebView {
public:
    explicit WebKitView(const WebViewOptions& options) : state_(std::make_shared<ViewState>()) {
        context_ = webkit_web_context_new_ephemeral(); // no cookie or cache on disk
        content_ = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             content_, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, options.developerTools ? TRUE : FALSE);
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        gtkwin::track(window_);
        g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroyed), this);
    }

    ~WebKitView() override {
        destroy();
        g_object_unref(content_);
        g_object_unref(context_);
    }

    Status bind(const std::string& name, size_t argumentCount,
                std::function<void(const std::vector<std::string>&)> handler) override {
        if (!state_->alive) return fail("the web view was destroyed");
        if (bindings_.contains(name)) return fail("a binding named " + name + " already exists");
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, name.c_str(),
                                                                                     nullptr)) {
            return fail("the message handler " + name + " could not be registered");
        }
        auto& binding = bindings_[name];
        binding = Binding{argumentCount, std::move(handler)};
        const std::string signal = "script-message-with-reply-received::" + name;
        g_signal_connect(content_, signal.c_str(), G_CALLBACK(onScriptMessage), &binding);
        addInitScript(bindingScript(name));
        return {};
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

    void navigate(std::string_view url) override {
        if (state_->alive) webkit_web_view_load_uri(view_, std::string(url).c_str());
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

    void destroy() override {
        {
            std::lock_guard lock(state_->mu);
            state_->closing = true;
        }
        if (state_->alive) gtk_widget_destroy(GTK_WIDGET(window_)); // runs onWindowDestroyed
    }

    bool dispatch(std::function<void()> task) override {
        std::lock_guard lock(state_->mu);
        if (state_->closing) return false;
        return gtkui::post([state = state_, task = std::move(task)] {
            if (state->alive) task();
        });
    }

private:
    static void onWindowDestroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        {
            std::lock_guard lock(self->state_->mu);
            self->state_->closing = true;
        }
        self->state_->alive = false;
        // A window closed for good ends the loop, as a closed native window does.
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
        auto* binding = static_cast<Binding*>(data);
        std::vector<std::string> args;
        bool ok = jsc_value_is_array(value);
        if (ok) {
            JSCValue* length = jsc_value_object_get_property(value, "length");
            const size_t count = static_cast<size_t>(jsc_value_to_int32(length));
            g_object_unref(length);
            ok = count == binding->argumentCount;
            for (size_t i = 0; ok && i < count; ++i) {
                JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
                ok = jsc_value_is_string(item);
                if (ok) {
                    char* text = jsc_value_to_string(item);
                    args.emplace_back(text);
                    g_free(text);
                }
                g_object_unref(item);
            }
        }
        if (!ok) {
            webkit_script_message_reply_return_error_message(
                reply, ("expected " + std::to_string(binding->argumentCount) + " text arguments").c_str());
            return TRUE;
        }
        binding->handler(args);
        JSCValue* undefined = jsc_value_new_undefined(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, undefined);
        g_object_unref(undefined);
        return TRUE;
    }

    std::shared_ptr<ViewState> state_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    std::map<std::string, Binding> bindings_; // node addresses stay valid for the signal handlers
};

} // namespace

Result<std::shared_ptr<WebView>> createWebView(const WebViewOptions& options) {
    if (!gtkui::ensureInitialised()) return fail("no display is available for the window");
    return std::make_shared<WebKitView>(options);
}

} // namespace morvia::platform


namespace morvia::platform {

void markUiLoopEnded() { gtkui::markClosed(); }

} // namespace morvia::platform
