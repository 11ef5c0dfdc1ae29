// The one controller object of the process. Every subsystem works through
// its fields and methods. Built once at start-up, published through
// activeController, and never released or replaced.
//
// Locking: `mu` guards view, hwnd, oldWndProc and proxyURL; `settingsMu`
// guards settings. The two are never held together, neither is re-entrant,
// and neither is held while the web view, the tray or the network is called.
// The four atomics are used without either lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "core/settings.h"
#include "platform/files.h"

namespace morvia {

namespace platform {
class WebView;
class TrayMenuItem;
} // namespace platform

class appController {
public:
    // Written once before publication, read-only afterwards.
    std::filesystem::path repoRoot;
    // Written once before publication; while null, logf writes nothing.
    std::shared_ptr<platform::OutputFile> logger;

    mutable std::shared_mutex mu;
    std::shared_ptr<platform::WebView> view; // guarded by mu
    uintptr_t hwnd = 0;                      // guarded by mu
    uintptr_t oldWndProc = 0;                // guarded by mu
    std::string proxyURL;                    // guarded by mu; never ends in "/"

    std::atomic<bool> allowClose{false};
    std::atomic<int64_t> lastIncomingRequestID{0};
    std::atomic<bool> windowHidden{false};
    std::atomic<int64_t> lastLayoutNudgeMillis{0};

    // Written once by loadSettings, before any other thread exists.
    std::filesystem::path settingsPath;
    mutable std::shared_mutex settingsMu;
    appSettings settings; // guarded by settingsMu

    // Written once by the tray's ready handler, before its listeners start.
    std::shared_ptr<platform::TrayMenuItem> menuShow, menuHide, menuUninstall, menuQuit;

    void setWebView(std::shared_ptr<platform::WebView> v);
    // Stores `address` without surrounding white space and trailing "/".
    void setProxyURL(std::string_view address);
    std::string desktopProxyURL() const;

    // Settings file operations (settings.cpp).
    Status loadSettings();
    // Caller holds the write lock of settingsMu.
    Status saveSettingsLocked();
    void clearSettings();
};

// The process-wide controller; set once by start-up, never cleared.
extern std::atomic<appController*> activeController;

} // namespace morvia
