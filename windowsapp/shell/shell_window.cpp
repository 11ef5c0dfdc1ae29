// The shell object's construction and the accessors that belong to no one
// job of the shell; its other methods live in the files of their jobs (see
// shell_window.h).
#include "shell/shell_window.h"

#include <mutex>

#include "platform/tray/tray.h"
#include "platform/webview/webview.h"
#include "platform/window/native_window.h"

namespace morvia {

ShellWindow::ShellWindow(appController& state, TaskRunner& tasks, TaskRunner& questions)
    : state_(state), tasks_(tasks), questions_(questions) {}

ShellWindow::~ShellWindow() {
    questions_.stop();
    tasks_.stop();
}

platform::NativeWindowSystem& ShellWindow::windowSystem() const {
    return windowSystemOverride ? *windowSystemOverride : platform::nativeWindowSystem();
}

void ShellWindow::setWebView(std::shared_ptr<platform::WebView> v) {
    std::unique_lock lock(mu);
    view = std::move(v);
}

std::shared_ptr<platform::Tray> ShellWindow::currentTray() const {
    std::shared_lock lock(mu);
    return tray;
}

} // namespace morvia
