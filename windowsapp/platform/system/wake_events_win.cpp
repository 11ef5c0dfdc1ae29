#include "platform/system/wake_events.h"
#include "platform/system/wake_delivery.h"

// winsock2 before windows.h; netioapi declares the interface notification
// only after ws2ipdef.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <mutex>

#include "platform/win/win_error.h"

namespace morvia::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"MorviaCommunityWakeEvents";


// The window's user data is a DeliveryRef* of its own (copied from the
// creator's), freed with the window.
LRESULT CALLBACK wakeWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* given = static_cast<DeliveryRef*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new DeliveryRef(*given)));
    }
    auto* ref = reinterpret_cast<DeliveryRef*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        delete ref;
    } else if (message == WM_POWERBROADCAST && ref != nullptr) {
        // Both resume kinds may come for one wake; a second check costs a
        // request at most.
        if (wParam == PBT_APMRESUMEAUTOMATIC || wParam == PBT_APMRESUMESUSPEND) (*ref)->deliver(SystemEvent::resumed);
        return TRUE;
    } else if (message == WM_CLOSE) {
        // Asked for by a stop() from another thread.
        DestroyWindow(window);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Runs on a system worker thread.
void CALLBACK onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
    // A removed interface is no reason to look again; the initial
    // notification is not asked for.
    if (type == MibDeleteInstance || type == MibInitialNotification) return;
    (*static_cast<DeliveryRef*>(context))->deliver(SystemEvent::networkAvailable);
}

class WinWakeWatcher final : public WakeWatcher {
public:
    explicit WinWakeWatcher(std::function<void(SystemEvent)> onEvent)
        : delivery_(std::make_shared<WakeDelivery>()), thread_(GetCurrentThreadId()) {
        delivery_->onEvent = std::move(onEvent);
        if (auto st = createWindow(); !st) unavailable_.push_back(Error::wrap("power events", st.error()));
        if (auto st = watchInterfaces(); !st) unavailable_.push_back(Error::wrap("network changes", st.error()));
    }
    ~WinWakeWatcher() override { stop(); }

    void stop() override {
        std::lock_guard lock(stopMu_);
        delivery_->clear();
        if (notification_ != nullptr) {
            // Waits for a callback in progress; none starts afterwards.
            CancelMibChangeNotify2(notification_);
            notification_ = nullptr;
        }
        if (window_ != nullptr) {
            // Only its own thread can destroy a window; from elsewhere the
            // window goes when that thread's loop takes the close (or ends).
            if (GetCurrentThreadId() == thread_) {
                DestroyWindow(window_);
            } else {
                PostMessageW(window_, WM_CLOSE, 0, 0);
            }
            window_ = nullptr;
        }
    }

    const std::vector<Error>& unavailable() const override { return unavailable_; }

private:
    // A hidden top-level window (never a message-only one: those get no
    // broadcasts) on the starting thread, whose loop delivers its messages.
    Status createWindow() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &wakeWindowProcedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail(win32Error("RegisterClassExW", GetLastError()));
        }
        DeliveryRef given = delivery_;
        window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Morvia Community wake events", WS_OVERLAPPED, 0, 0,
                                  0, 0, nullptr, nullptr, wc.hInstance, &given);
        if (window_ == nullptr) return fail(win32Error("CreateWindowExW", GetLastError()));
        return {};
    }

    Status watchInterfaces() {
        context_ = std::make_unique<DeliveryRef>(delivery_);
        const DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, &onInterfaceChange, context_.get(), FALSE, &notification_);
        if (rc != NO_ERROR) {
            notification_ = nullptr;
            return fail(win32Error("NotifyIpInterfaceChange", rc));
        }
        return {};
    }

    DeliveryRef delivery_;
    const DWORD thread_;
    std::vector<Error> unavailable_; // written by the constructor only
    std::mutex stopMu_;
    HWND window_ = nullptr;            // guarded by stopMu_ after construction
    HANDLE notification_ = nullptr;    // guarded by stopMu_ after construction
    std::unique_ptr<DeliveryRef> context_; // the callback's; lives as long as the watcher
};

} // namespace

std::shared_ptr<WakeWatcher> startWakeWatcher(std::function<void(SystemEvent)> onEvent) {
    return std::make_shared<WinWakeWatcher>(std::move(onEvent));
}

} // namespace morvia::platform
