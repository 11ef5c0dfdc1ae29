// Stand-ins for the window system, the web view and the tray: they record
// what the shell asks of them, and the web view keeps dispatched tasks in a
// queue that the test runs (playing the UI thread).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/tray/tray.h"
#include "platform/webview/webview.h"
#include "platform/window/native_window.h"

namespace morvia::test {

class FakeWindowSystem final : public platform::NativeWindowSystem {
public:
    // State of the one window, guarded by mu.
    std::mutex mu;
    bool visible = true;
    bool minimized = false;
    windowRect rect{100, 100, 1100, 800};
    std::optional<windowRect> area = windowRect{0, 0, 1920, 1040};
    uintptr_t root = 0; // what GetAncestor answers; 0 = failure
    std::vector<std::string> calls;
    std::vector<windowBounds> moves;
    Status eventsResult{}; // what setWindowEvents answers
    // The events set last (when eventsResult allowed it) and their window;
    // a test plays the window system by calling them.
    std::optional<platform::WindowEvents> events;
    uintptr_t eventsWindow = 0;
    Status iconResult{};
    std::vector<std::filesystem::path> icons;

    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }

    bool isVisible(uintptr_t) override {
        std::lock_guard lock(mu);
        return visible;
    }
    bool isMinimized(uintptr_t) override {
        std::lock_guard lock(mu);
        return minimized;
    }
    void show(uintptr_t, bool restore) override {
        std::lock_guard lock(mu);
        calls.push_back(restore ? "restore" : "show");
        visible = true;
        if (restore) minimized = false;
    }
    void hide(uintptr_t) override {
        std::lock_guard lock(mu);
        calls.push_back("hide");
        visible = false;
    }
    void setForeground(uintptr_t) override {
        std::lock_guard lock(mu);
        calls.push_back("foreground");
    }
    // Whether the window takes the foreground when asked (false: the system
    // keeps it where the user is).
    bool foreground = true;
    bool isForeground(uintptr_t) override {
        std::lock_guard lock(mu);
        return foreground;
    }
    void flashUntilActive(uintptr_t) override {
        std::lock_guard lock(mu);
        calls.push_back("flash");
    }
    void setTaskbarMark(uintptr_t, bool on, const std::string& description) override {
        std::lock_guard lock(mu);
        calls.push_back(on ? "mark " + description : "mark off");
    }
    bool move(uintptr_t, const windowBounds& b, platform::Repaint repaint) override {
        std::lock_guard lock(mu);
        calls.push_back(repaint == platform::Repaint::yes ? "move+paint" : "move");
        moves.push_back(b);
        rect = {b.x, b.y, b.x + b.width, b.y + b.height};
        return true;
    }
    std::optional<windowRect> windowRectOf(uintptr_t) override {
        std::lock_guard lock(mu);
        return rect;
    }
    std::optional<windowRect> workArea() override {
        std::lock_guard lock(mu);
        return area;
    }
    uintptr_t rootAncestor(uintptr_t) override {
        std::lock_guard lock(mu);
        return root;
    }
    Status setWindowEvents(uintptr_t window, platform::WindowEvents set) override {
        std::lock_guard lock(mu);
        if (!eventsResult) return eventsResult;
        events = std::move(set);
        eventsWindow = window;
        return {};
    }
    Status setWindowIcon(uintptr_t, const std::filesystem::path& ico) override {
        std::lock_guard lock(mu);
        icons.push_back(ico);
        return iconResult;
    }
    std::vector<platform::KeyCommand> keyCommands;
    void setKeyCommands(std::vector<platform::KeyCommand> commands) override {
        std::lock_guard lock(mu);
        keyCommands = std::move(commands);
    }
};

class FakeWebView final : public platform::WebView {
public:
    std::mutex mu;
    std::vector<std::string> calls;        // configuration and life cycle, in order
    std::vector<std::string> evaluated;    // scripts run by queued tasks
    std::deque<std::function<void()>> queue;
    bool closing = false;
    std::atomic<bool> terminated{false};
    std::function<void()> onRun; // what happens while the "loop" runs
    uintptr_t window = 0x77;
    // When set, the end of the view's life is also written here (as
    // "destroy web view"), so a test can see it among other facilities.
    std::vector<std::string>* trace = nullptr;

    // Plays the UI thread: runs every queued task (and the ones they queue).
    size_t runQueued() {
        size_t n = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mu);
                if (queue.empty()) return n;
                task = std::move(queue.front());
                queue.pop_front();
            }
            task();
            ++n;
        }
    }
    size_t queued() {
        std::lock_guard lock(mu);
        return queue.size();
    }

    Status bind(const std::string& name, size_t count,
                std::function<void(const std::vector<std::string>&)>) override {
        std::lock_guard lock(mu);
        calls.push_back("bind " + name + "/" + std::to_string(count));
        return {};
    }
    void addInitScript(std::string_view script) override {
        std::lock_guard lock(mu);
        calls.push_back("init " + std::to_string(script.size()));
    }
    void setTitle(std::string_view title) override {
        std::lock_guard lock(mu);
        calls.push_back("title " + std::string(title));
    }
    void setSize(int w, int h) override {
        std::lock_guard lock(mu);
        calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    }
    void navigate(std::string_view url) override {
        std::lock_guard lock(mu);
        calls.push_back("navigate " + std::string(url));
    }
    void eval(std::string_view script) override {
        std::lock_guard lock(mu);
        evaluated.emplace_back(script);
    }
    void setZoom(double factor) override {
        std::lock_guard lock(mu);
        calls.push_back(fmt::format("zoom {}", factor));
    }
    bool showFind() override {
        std::lock_guard lock(mu);
        calls.push_back("find");
        return true;
    }
    // What the shell's tests do not watch; the view's own tests do.
    void setSessionEndHandler(std::function<void()>) override {}
    void setNavigationFilter(std::function<bool(const platform::NavigationRequest&)>) override {}
    void setPageReach(const platform::PageReach&) override {}
    void setRefusedCallHandler(std::function<void(const std::string&, const std::string&)>) override {}
    void setZoomHandlers(std::function<void(int)>, std::function<void(double)>) override {}
    void setDownloadHandlers(std::function<Result<std::filesystem::path>(const std::string&, bool)>,
                             std::function<void(const std::filesystem::path&, const Status&)>) override {}
    void setPermissionHandler(std::function<void(platform::Permission, const std::string&, std::function<void(bool)>)>,
                              std::function<void()>) override {}
    uintptr_t nativeWindow() override { return window; }
    void run() override {
        {
            std::lock_guard lock(mu);
            calls.push_back("run");
        }
        if (onRun) onRun();
    }
    void terminate() override {
        std::lock_guard lock(mu);
        calls.push_back("terminate");
        terminated = true;
    }
    void destroy() override {
        std::lock_guard lock(mu);
        calls.push_back("destroy");
        if (trace) trace->push_back("destroy web view");
        closing = true;
        queue.clear();
    }
    bool dispatch(std::function<void()> task) override {
        std::lock_guard lock(mu);
        if (closing) return false;
        queue.push_back(std::move(task));
        return true;
    }
};

class FakeTray final : public platform::Tray {
public:
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<platform::TrayMenuItem>> items;
    std::function<void()> leftClick;
    Status iconResult{};
    int quits = 0;
    // When set, each quit is also written here (as "quit tray").
    std::vector<std::string>* trace = nullptr;

    Status setIcon(const std::string& path) override {
        std::lock_guard lock(mu);
        calls.push_back("icon " + std::filesystem::path(path).filename().string());
        return iconResult;
    }
    void setTooltip(std::string_view text) override {
        std::lock_guard lock(mu);
        calls.push_back("tooltip " + std::string(text));
    }
    void setAttention(bool on) override {
        std::lock_guard lock(mu);
        calls.push_back(on ? "attention on" : "attention off");
    }
    // "enabled 3 off", "visible 5 on": the item by its place, as setChecked.
    void setEnabled(const std::shared_ptr<platform::TrayMenuItem>& item, bool enabled) override {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i] == item) calls.push_back("enabled " + std::to_string(i) + (enabled ? " on" : " off"));
        }
    }
    void setVisible(const std::shared_ptr<platform::TrayMenuItem>& item, bool visible) override {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i] == item) calls.push_back("visible " + std::to_string(i) + (visible ? " on" : " off"));
        }
    }
    void setLeftClickHandler(std::function<void()> handler) override {
        std::lock_guard lock(mu);
        leftClick = std::move(handler);
    }
    std::shared_ptr<platform::TrayMenuItem> addMenuItem(std::string_view title, std::string_view tooltip) override {
        std::lock_guard lock(mu);
        calls.push_back("item " + std::string(title) + " | " + std::string(tooltip));
        items.push_back(std::make_shared<platform::TrayMenuItem>());
        return items.back();
    }
    std::shared_ptr<platform::TrayMenuItem> addCheckItem(std::string_view title, std::string_view tooltip,
                                                         bool checked) override {
        std::lock_guard lock(mu);
        calls.push_back("check item " + std::string(title) + " | " + std::string(tooltip) + (checked ? " | on" : " | off"));
        items.push_back(std::make_shared<platform::TrayMenuItem>());
        return items.back();
    }
    void setChecked(const std::shared_ptr<platform::TrayMenuItem>& item, bool checked) override {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i] == item) calls.push_back("checked " + std::to_string(i) + (checked ? " on" : " off"));
        }
    }
    void addSeparator() override {
        std::lock_guard lock(mu);
        calls.push_back("separator");
    }
    std::function<void()> notificationClick; // the last notification's
    Status notify(std::string_view title, std::string_view body, std::function<void()> onClick) override {
        std::lock_guard lock(mu);
        calls.push_back("notify " + std::string(title) + " | " + std::string(body));
        notificationClick = std::move(onClick);
        return {};
    }
    void quit() override {
        std::vector<std::shared_ptr<platform::TrayMenuItem>> toClose;
        {
            std::lock_guard lock(mu);
            ++quits;
            if (trace) trace->push_back("quit tray");
            toClose = items;
        }
        for (auto& item : toClose) item->close();
    }
};

} // namespace morvia::test
