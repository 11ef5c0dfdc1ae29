// The Windows watcher under Wine: a resume broadcast reaches the callback
// through the watcher's own hidden window.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/system/wake_events.h"

namespace morvia::platform {
namespace {

TEST(WakeWatcherWin, ResumeBroadcastsReachTheCallback) {
    std::vector<SystemEvent> events;
    auto watcher = startWakeWatcher([&](SystemEvent e) { events.push_back(e); });
    for (const auto& problem : watcher->unavailable()) {
        EXPECT_EQ(problem.message().find("power events"), std::string::npos) << problem.message();
    }
    // As the system sends them: to every top-level window. The watcher's
    // window belongs to this thread, so each send is handled before it
    // returns.
    for (WPARAM kind : {WPARAM(PBT_APMSUSPEND), WPARAM(PBT_APMRESUMEAUTOMATIC), WPARAM(PBT_APMPOWERSTATUSCHANGE),
                        WPARAM(PBT_APMRESUMESUSPEND)}) {
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(HWND_BROADCAST, WM_POWERBROADCAST, kind, 0, SMTO_ABORTIFHUNG, 2000, &answer);
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), SystemEvent::resumed), 2)
        << "one for PBT_APMRESUMEAUTOMATIC, one for PBT_APMRESUMESUSPEND, none for the others";

    // Stopped: the window is gone and a later resume calls nothing.
    watcher->stop();
    events.clear();
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, SMTO_ABORTIFHUNG, 2000, &answer);
    EXPECT_TRUE(events.empty());
}

} // namespace
} // namespace morvia::platform
