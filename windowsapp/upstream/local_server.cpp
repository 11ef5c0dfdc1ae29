#include "upstream/local_server.h"

#include <set>
#include <thread>

#include "base/text.h"
#include "communities/tenant.h"
#include "net/http_client.h"
#include "platform/files/paths.h"
#include "platform/net/handover_listener.h"

namespace morvia {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void ExitNotification::deliver(Status outcome) {
    std::function<void(const Status&)> listener;
    {
        std::lock_guard lock(mu_);
        if (value_) return; // one place only; a second value is dropped
        value_ = std::move(outcome);
        listener = listener_;
    }
    cv_.notify_all();
    if (listener) listener(*value_); // value_ never changes once set
}

void ExitNotification::onDelivered(std::function<void(const Status&)> listener) {
    std::optional<Status> value;
    {
        std::lock_guard lock(mu_);
        listener_ = listener;
        value = value_;
    }
    if (value && listener) listener(*value);
}

std::optional<Status> ExitNotification::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
}

void ExitNotification::watch(std::shared_ptr<platform::Process> process) {
    std::lock_guard lock(watcherMu_);
    // The thread holds the process, never this notification: the
    // notification's last reference is never dropped on its own watcher.
    watcher_ = std::thread([this, process = std::move(process)] { deliver(process->wait()); });
}

void ExitNotification::joinWatcher() {
    std::lock_guard lock(watcherMu_);
    if (watcher_.joinable()) watcher_.join();
}

Status ExitNotification::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
}

bool shouldUseLocalDesktopServer() {
    const std::string v = toLowerAscii(trimSpace(platform::getEnv("PELLMAR_DESKTOP_LOCAL_SERVER")));
    return v == "1" || v == "on" || v == "yes" || v == "true" || v == "local";
}

Result<UpstreamSelection> resolveDesktopUpstream(const fs::path& root,
                                                 const std::shared_ptr<platform::OutputFile>& output,
                                                 const std::atomic<bool>* cancelled, const SiteAddress& site) {
    if (shouldUseLocalDesktopServer()) return startLocalServer(root, output, kServerReadyDeadline, cancelled);
    auto address = hostedDesktopAppURL(site);
    if (!address) return fail(address.error());
    return UpstreamSelection{*address, nullptr, nullptr};
}

namespace {
bool statOk(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}
} // namespace

bool isRepoRoot(const fs::path& dir) {
    if (dir.empty()) return false;
    return statOk(dir / "app.py") && statOk(dir / "static" / "app.js");
}

std::string appRootFromArgs(const std::vector<std::string>& arguments) {
    for (const std::string& arg : arguments) {
        const std::string_view trimmed = trimSpace(arg);
        if (trimmed.empty() || trimmed.front() == '-') continue;
        if (isRepoRoot(platform::pathFromUtf8(trimmed))) return std::string(trimmed);
    }
    return {};
}

Result<fs::path> findRepoRootFrom(const std::vector<fs::path>& starts) {
    std::set<fs::path> tested;
    for (const fs::path& start : starts) {
        if (start.empty()) continue;
        fs::path dir = start.lexically_normal();
        for (;;) {
            if (!tested.insert(dir).second) break; // walked here before
            if (isRepoRoot(dir)) return dir;
            fs::path parent = dir.parent_path();
            if (parent == dir || parent.empty()) break;
            dir = parent;
        }
    }
    return fail("could not find the Morvia project root next to the Windows app");
}

Result<fs::path> findRepoRoot() {
    auto exe = platform::executablePath();
    if (!exe) return failWrap("could not find the Morvia project root next to the Windows app", exe.error());
    return findRepoRootFrom({exe->parent_path()});
}

bool fileExists(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

Result<PythonInterpreter> findPythonExecutable(const fs::path& root) {
    const auto& runtimeNames = platform::pythonRuntimeNames();
    if (!trimSpace(platform::pathToUtf8(root)).empty()) {
        const fs::path runtime = root / "python-runtime";
        for (const std::string& name : runtimeNames) {
            const fs::path candidate = runtime / "bin" / name;
            if (fileExists(candidate)) return PythonInterpreter{candidate, runtime};
        }
    }
    for (const std::string& name : platform::pythonSearchNames()) {
        if (auto found = platform::findExecutableOnPath(name)) return PythonInterpreter{*found, {}};
    }
    return fail("python was not found on PATH and no bundled runtime was available");
}

fs::path preferWindowlessPythonExecutable(const fs::path& path) {
    if (trimSpace(platform::pathToUtf8(path)).empty()) return path;
    if (equalFoldAscii(platform::pathToUtf8(path.filename()), "pythonw.exe")) return path;
    const fs::path windowless = path.parent_path() / "pythonw.exe";
    return fileExists(windowless) ? windowless : path;
}

Result<int> pickPort() { return net::reserveLoopbackPort(); }

namespace {

// The inherited environment with `overrides` ("NAME=value") replacing
// variables of the same name, appended in their order.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
    const bool fold = platform::environmentNamesIgnoreCase();
    auto nameOf = [&](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('='));
        return fold ? toLowerAscii(name) : name;
    };
    std::set<std::string> replaced;
    for (const auto& o : overrides) replaced.insert(nameOf(o));
    std::vector<std::string> env;
    for (auto& entry : platform::environmentEntries()) {
        if (!replaced.contains(nameOf(entry))) env.push_back(std::move(entry));
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

constexpr uint32_t kCreateNoWindow = 0x08000000;
constexpr uint32_t kDetachedProcess = 0x00000008;

} // namespace

Result<UpstreamSelection> startLocalServer(const fs::path& root, const std::shared_ptr<platform::OutputFile>& output,
                                           std::chrono::milliseconds readyDeadline,
                                           const std::atomic<bool>* cancelled) {
    auto python = findPythonExecutable(root);
    if (!python) return fail(python.error());
    // The server is handed the socket the port is bound to, never just the
    // number: between a number's choice and the server's own bind, another
    // program could take the port and receive the sign-in.
    auto listener = platform::HandoverListener::open();
    if (!listener) return fail(listener.error());
    const int port = (*listener)->port();
    const std::string address = fmt::format("http://127.0.0.1:{}", port);

    platform::ProcessOptions options;
    options.program = preferWindowlessPythonExecutable(python->executable);
    options.args = {platform::pathToUtf8(root / "app.py")};
    options.workingDirectory = root;
    std::vector<std::string> overrides{"PELLMAR_HOST=127.0.0.1", fmt::format("PELLMAR_PORT={}", port),
                                       fmt::format("PELLMAR_LISTEN_FD={}", (*listener)->nativeHandle())};
    if (!python->runtimeDir.empty()) overrides.push_back("PYTHONHOME=" + platform::pathToUtf8(python->runtimeDir));
    options.environment = childEnvironment(overrides);
    options.outputHandle = output ? output->nativeHandle() : -1;
    options.hideWindow = true;
    options.creationFlags = kCreateNoWindow | kDetachedProcess;
    options.inheritedSockets = {(*listener)->nativeHandle()};
    // A client that crashes or is killed takes its server along, rather than
    // leaving it serving the signed-in site with nobody to stop it.
    options.endWithClient = true;

    auto process = platform::startProcess(options);
    // The server has its own copy of the socket now; without ours the port
    // is free again once the server ends (at once when it did not start).
    listener->reset();
    if (!process) return failWrap("could not start the Morvia Python server", process.error());

    auto exited = std::make_shared<ExitNotification>();
    exited->watch(*process);

    if (auto ready = waitForServer(address, *exited, readyDeadline, cancelled); !ready) {
        stopProcess(*process);
        return fail(ready.error());
    }
    return UpstreamSelection{address, *process, exited};
}

Status waitForServer(const std::string& address, ExitNotification& exited, std::chrono::milliseconds deadline,
                     const std::atomic<bool>* cancelled) {
    const auto end = Clock::now() + deadline;
    auto nextTick = Clock::now() + kServerProbeInterval;
    for (;;) {
        if (cancelled != nullptr && cancelled->load()) return fail("cancelled");
        const auto now = Clock::now();
        const auto until = std::min(end, nextTick);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        if (auto outcome = exited.waitFor(std::max(wait, std::chrono::milliseconds(0)))) {
            if (!*outcome) return failWrap("the Morvia server exited during startup", outcome->error());
            return fail("the Morvia server exited before it became ready");
        }
        if (Clock::now() >= end) return fail(fmt::format("timed out waiting for Morvia at {}", address));
        if (Clock::now() < nextTick) continue;
        nextTick += kServerProbeInterval;

        // The probe is bound by the deadline as well as by its own limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        net::HttpClientOptions options;
        options.timeout = std::max(std::chrono::milliseconds(1), std::min(kServerProbeTimeout, left));
        options.cancelled = cancelled;
        auto response = net::httpSend(net::HttpRequest{"GET", address, {}, {}}, options);
        if (response && response->status >= 200 && response->status <= 499) return {};
        // Refused connections, time limits and other statuses: keep waiting.
        if (Clock::now() > nextTick) nextTick = Clock::now();
    }
}

void stopProcess(const std::shared_ptr<platform::Process>& process) {
    if (!process) return;
    process->interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    process->terminate();
}

} // namespace morvia
