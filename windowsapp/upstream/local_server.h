// Upstream selection: the hosted site, or (for development) a local Python
// copy of the web application started from the application root.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "communities/tenant.h"
#include "platform/files/files.h"
#include "platform/process/process.h"

namespace morvia {

// A one-place queue that receives exactly one value when the server process
// ends: success for exit status 0, otherwise the error describing the exit.
// deliver() never blocks; the value is read once, by whichever reader asks
// first. Thread-safe.
//
// watch() delivers a process's exit from a thread the notification owns.
// Whoever stops the process joins that thread (joinWatcher()); the
// destructor joins it too, so the process must have been stopped before the
// last reference goes.
class ExitNotification {
public:
    ExitNotification() = default;
    ~ExitNotification() { joinWatcher(); }
    ExitNotification(const ExitNotification&) = delete;
    ExitNotification& operator=(const ExitNotification&) = delete;

    // Waits for `process` to end on the watcher thread and delivers how it
    // ended. Once per notification.
    void watch(std::shared_ptr<platform::Process> process);
    // Returns once the watcher thread has ended (at once without one). Not
    // from a listener, which runs on that thread.
    void joinWatcher();
    void deliver(Status outcome);
    // The value, once it has arrived; nothing when `timeout` passed first.
    std::optional<Status> waitFor(std::chrono::milliseconds timeout);
    Status wait();
    // Calls `listener` with the value once it arrives: at once, on this
    // thread, when it already has; otherwise on the thread that delivers it.
    // The listener must only queue work. One listener; a later one replaces it.
    void onDelivered(std::function<void(const Status&)> listener);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Status> value_;
    std::function<void(const Status&)> listener_;
    std::mutex watcherMu_; // serialises joinWatcher() calls
    std::thread watcher_;
};

struct UpstreamSelection {
    std::string address; // never ends in "/"
    // Local mode only; both null in hosted mode.
    std::shared_ptr<platform::Process> process;
    std::shared_ptr<ExitNotification> exited;
};

inline constexpr std::chrono::milliseconds kServerReadyDeadline = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kServerProbeInterval{250};
inline constexpr std::chrono::milliseconds kServerProbeTimeout = std::chrono::seconds(2);

// PELLMAR_DESKTOP_LOCAL_SERVER is one of 1, on, yes, true, local (trimmed,
// any case).
bool shouldUseLocalDesktopServer();

// The local server in local mode, else the main community's hosted address
// on `site`. `cancelled` (optional) ends the local server's readiness wait
// early, with the server stopped and the error "cancelled".
Result<UpstreamSelection> resolveDesktopUpstream(const std::filesystem::path& root,
                                                 const std::shared_ptr<platform::OutputFile>& output,
                                                 const std::atomic<bool>* cancelled = nullptr,
                                                 const SiteAddress& site = {});

// The first trimmed argument that is not empty, does not begin with "-" and
// is an application root; empty when there is none.
std::string appRootFromArgs(const std::vector<std::string>& arguments);
// Walks up from the executable's directory, never from the working
// directory: a folder the client happens to be started in (a download
// folder holding someone's app.py) must not become the root whose Python
// server it runs and whose folder its log goes to. An explicit root is
// given as an argument (appRootFromArgs).
// Error: "could not find the Morvia project root next to the Windows app".
Result<std::filesystem::path> findRepoRoot();
// The same search from the given starting points, in order.
Result<std::filesystem::path> findRepoRootFrom(const std::vector<std::filesystem::path>& starts);
// Holds both app.py and static/app.js (any kind of entry).
bool isRepoRoot(const std::filesystem::path& dir);

struct PythonInterpreter {
    std::filesystem::path executable;
    std::filesystem::path runtimeDir; // empty when found on PATH
};
// Error: "python was not found on PATH and no bundled runtime was available".
Result<PythonInterpreter> findPythonExecutable(const std::filesystem::path& root);
std::filesystem::path preferWindowlessPythonExecutable(const std::filesystem::path& path);
// A status query succeeds and the entry is not a directory.
bool fileExists(const std::filesystem::path& path);

// A loopback port that was free a moment ago (its listener is closed): for
// tests and tools, never for a server the client trusts.
Result<int> pickPort();

// Starts `python app.py` in `root` and waits until it answers. The server
// is handed a listening socket on a loopback port (PELLMAR_LISTEN_FD, with
// PELLMAR_HOST and PELLMAR_PORT naming its address) and must serve on it:
// the port is never free between its choice and the server, and a server
// that binds the port by number itself fails to start. `readyDeadline` is
// the product's 20 s; tests pass less.
Result<UpstreamSelection> startLocalServer(const std::filesystem::path& root,
                                           const std::shared_ptr<platform::OutputFile>& output,
                                           std::chrono::milliseconds readyDeadline = kServerReadyDeadline,
                                           const std::atomic<bool>* cancelled = nullptr);

// Probes `address` every 250 ms (each probe limited to 2 s) until a status
// from 200 to 499, the process's exit, or the deadline.
Status waitForServer(const std::string& address, ExitNotification& exited,
                     std::chrono::milliseconds deadline = kServerReadyDeadline,
                     const std::atomic<bool>* cancelled = nullptr);

// Interrupt, 200 ms grace, then forced termination. Never fails; a null
// process is ignored.
void stopProcess(const std::shared_ptr<platform::Process>& process);

} // namespace morvia
