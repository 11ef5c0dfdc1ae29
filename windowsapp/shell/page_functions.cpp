#include "shell/page_functions.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "core/escape.h"
#include "core/log.h"
#include "platform/webview/webview.h"
#include "shell/shell_window.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;

// The functions the page calls: one row each, bound in one loop. Every
// handler runs on the UI thread with exactly `argumentCount` texts.
struct PageFunction {
    std::string_view name;
    size_t argumentCount;
    std::function<void(const std::vector<std::string>&)> handler;
};

// The most of a page's text a log line carries.
constexpr size_t kMostLoggedText = 200;

std::vector<PageFunction> pageFunctions(ShellWindow& shell) {
    // The page saw a request: logged, announced (only while the window is
    // out of sight, as the reveal itself) and revealed; at most as often
    // as pageLimits.reveals allows, so no page raises the window or fills
    // the log in a loop.
    auto reveal = [&shell](std::string_view what, std::string_view kind, std::string_view text) {
        if (!shell.pageLimits.reveals.tryTake()) {
            if (shell.pageLimits.reveals.firstRefusalOfRun()) {
                logf("incoming desktop {}s arrive too fast: some are dropped", what);
            }
            return;
        }
        logf("incoming desktop {} detected: {} {}", what, cutAtCharacter(kind, kMostLoggedText),
             cutAtCharacter(text, kMostLoggedText));
        if (shell.needsIncomingReveal()) shell.announceIncoming(kind, text);
        shell.revealIncomingChat();
    };
    return {
        {"desktopIncomingRequest", 2, [reveal](const std::vector<std::string>& a) { reveal("request", a[0], a[1]); }},
        {"desktopIncomingText", 2, [reveal](const std::vector<std::string>& a) { reveal("text", a[0], a[1]); }},
        // The page's own notifications (resources/notifications.js): the id
        // is the page script's counter, a number; anything else is dropped.
        {"desktopShowNotification", 3,
         [&shell](const std::vector<std::string>& a) {
             const std::string& id = a[0];
             if (id.empty() || id.size() > 12 || id.find_first_not_of("0123456789") != std::string::npos) return;
             shell.showPageNotification(a[1], a[2], [&shell, id] {
                 shell.runDesktopScript("window.__morviaNotificationClicked && window.__morviaNotificationClicked(" +
                                    scriptStringLiteral(id) + ");");
             });
         }},
        {"desktopRefreshLayout", 0,
         [&shell](const std::vector<std::string>&) { shell.scheduleLayoutRefresh({0ms, 120ms, 420ms, 900ms}); }},
    };
}

} // namespace

void bindPageFunctions(ShellWindow& shell, platform::WebView& view) {
    for (auto& function : pageFunctions(shell)) {
        const std::string name(function.name);
        if (auto st = view.bind(name, function.argumentCount, std::move(function.handler)); !st) {
            logf("{} bind failed: {}", name, st.error());
        }
    }
}

} // namespace morvia
