#include "platform/process/instance_lock.h"

#include <windows.h>

#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {
namespace {

class MutexLock final : public InstanceLock {
public:
    explicit MutexLock(HANDLE handle) : handle_(handle) {}
    ~MutexLock() override { release(); }
    void release() override {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

} // namespace

Result<LockOutcome> acquireSingleInstanceLock() {
    auto name = toWide(kSingleInstanceLockName);
    if (!name) return failWrap("could not prepare single-instance lock name", Error("the name holds a NUL character"));
    // Not owned and never waited on: only the mutex's existence matters.
    HANDLE handle = CreateMutexW(nullptr, FALSE, name->c_str());
    const DWORD last = GetLastError();
    if (handle != nullptr && last == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return LockOutcome{AlreadyRunning{}}; // "morvia desktop app is already running"
    }
    if (handle == nullptr) return failWrap("could not acquire single-instance lock", win32Error("CreateMutexW", last));
    return LockOutcome{std::make_unique<MutexLock>(handle)};
}

} // namespace morvia::platform
