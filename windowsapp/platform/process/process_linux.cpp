#include "platform/process/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morvia::platform {

namespace {

class PosixProcess final : public Process {
public:
    explicit PosixProcess(pid_t pid) : pid_(pid) {}

    Status wait() override {
        // Wait without reaping first, so that kill() under the lock can never
        // reach a pid the system has already handed to another process.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) return fail(Error::fromErrno("wait", errno));
        }
        int status = 0;
        {
            std::lock_guard lock(mu_);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        if (WIFEXITED(status)) {
            if (WEXITSTATUS(status) == 0) return {};
            return fail(Error(fmt::format("exit status {}", WEXITSTATUS(status)), Error::Kind::generic,
                              WEXITSTATUS(status)));
        }
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            const char* name = sig == SIGKILL ? "killed" : sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated"
                                                                                                         : nullptr;
            return fail(name ? fmt::format("signal: {}", name) : fmt::format("signal: {}", sig));
        }
        return fail("process ended in an unknown state");
    }

    void interrupt() override { signal(SIGINT); }
    void terminate() override { signal(SIGKILL); }
    int64_t pid() const override { return pid_; }

private:
    void signal(int sig) {
        std::lock_guard lock(mu_);
        if (!reaped_) ::kill(pid_, sig);
    }

    const pid_t pid_;
    std::mutex mu_;
    bool reaped_ = false;
};

bool isExecutableFile(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

} // namespace

namespace {

// Everything the child needs, prepared before the fork: a child of a process
// with threads may only make async-signal-safe calls until it runs the
// program, so nothing in it allocates, locks or formats.
struct SpawnPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr; // null: the client's
    int output = -1;                        // -1: the null device
    const std::vector<int>* sockets = nullptr;
    bool endWithClient = true;
    pid_t client = 0; // this process, for the child's check
};

// Puts `fd` at `target` without close-on-exec (dup2 onto itself would leave
// the flag set). Async-signal-safe.
bool placeAt(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// The child's side: never returns. A failure before the program runs is
// reported as its errno through `report` (close-on-exec, so a successful exec
// closes it with nothing written).
[[noreturn]] void runChild(const SpawnPlan& plan, int report) {
    auto failWith = [report](int err) {
        (void)!::write(report, &err, sizeof err);
        ::_exit(127);
    };
    if (plan.endWithClient) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failWith(errno);
        // The client may have ended between the fork and the request; then
        // no signal will come, and the child belongs to another parent now.
        // Nobody is left to read a report.
        if (::getppid() != plan.client) ::_exit(127);
    }
    // Standard output and error first: an output descriptor that happens to
    // be 0 must not be replaced by standard input before it is copied.
    int out = plan.output;
    if (out < 0 && (out = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) failWith(errno);
    if (!placeAt(out, 1) || !placeAt(out, 2)) failWith(errno);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || !placeAt(in, 0)) failWith(errno);
    // Nothing else goes along: every other descriptor of the client (the
    // proxy's sockets, which Asio opens without close-on-exec, a log file)
    // is closed by the exec, so a child outliving the client holds none of
    // its ports or files. Then the handed sockets keep their numbers (all
    // above 2) and only the child's copies lose close-on-exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Before Linux 5.11: one descriptor at a time, up to the limit.
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (limit > 0 && limit < 1 << 20 ? limit : 1 << 16); ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    for (const int socket : *plan.sockets) {
        if (::fcntl(socket, F_SETFD, 0) != 0) failWith(errno);
    }
    if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) failWith(errno);
    // Default handling and an empty mask, so a client that blocks SIGINT for
    // its own handling does not pass that on. (SIGKILL and SIGSTOP, and the
    // C library's own signals, refuse the change; that is fine.)
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    failWith(errno);
    ::_exit(127); // not reached: failWith ends the child
}

// Forks and runs the plan. The child's pid, or the errno of what failed in
// the child before its program ran (the child is reaped then).
Result<pid_t> forkAndRun(const SpawnPlan& plan) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
    // Above the standard descriptors, which the child replaces (a client
    // started with one of them closed would otherwise get it here).
    for (int& fd : pipeFds) {
        if (fd > 2) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    if (pipeFds[0] < 0 || pipeFds[1] < 0) {
        const int err = errno;
        for (const int fd : pipeFds) {
            if (fd >= 0) ::close(fd);
        }
        return fail(Error::fromErrno("pipe", err));
    }
    const pid_t pid = ::fork();
    if (pid == 0) runChild(plan, pipeFds[1]);
    const int forkErr = errno;
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return fail(Error::fromErrno("fork", forkErr));
    }
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(pipeFds[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(pipeFds[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(Error::fromErrno("", childErr));
    }
    return pid;
}

// The thread that forks every child tied to the client. The kernel sends
// the parent-death signal when the *thread* that forked the child ends, and
// children are started from short-lived threads (the start-up's helper), so
// they are forked here instead, on a thread that runs until the process
// ends. Never destroyed: its thread may still wait when static destructors
// run at exit. Calls from any thread; one fork at a time.
class TiedSpawner {
public:
    static Result<TiedSpawner*> instance() {
        static TiedSpawner* spawner = [] () -> TiedSpawner* {
            try {
                return new TiedSpawner();
            } catch (const std::system_error&) {
                return nullptr;
            }
        }();
        if (spawner == nullptr) return fail("could not start the thread that starts child processes");
        return spawner;
    }

    Result<pid_t> run(const SpawnPlan& plan) {
        std::unique_lock lock(mu_);
        callerTurn_.wait(lock, [&] { return pending_ == nullptr; });
        pending_ = &plan;
        result_.reset();
        work_.notify_one();
        callerTurn_.wait(lock, [&] { return result_.has_value(); });
        Result<pid_t> out = std::move(*result_);
        result_.reset();
        pending_ = nullptr;
        callerTurn_.notify_all();
        return out;
    }

private:
    TiedSpawner() { std::thread([this] { loop(); }).detach(); }

    [[noreturn]] void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return pending_ != nullptr && !result_.has_value(); });
            result_ = forkAndRun(*pending_);
            callerTurn_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable callerTurn_;
    const SpawnPlan* pending_ = nullptr; // the plan being run; its caller waits
    std::optional<Result<pid_t>> result_;
};

} // namespace

Result<std::shared_ptr<Process>> startProcess(const ProcessOptions& options) {
    if (options.rawArguments) return fail("a raw command line is for Windows programs only");
    std::vector<int> sockets;
    for (const intptr_t socket : options.inheritedSockets) {
        if (socket <= 2) return fail("a socket to hand to a child cannot be standard input or output");
        sockets.push_back(static_cast<int>(socket));
    }

    std::vector<std::string> argvStore;
    argvStore.push_back(options.program.string());
    argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
    if (options.nsisInstallFolder) argvStore.push_back("/D=" + options.nsisInstallFolder->string());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = options.environment;
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnPlan plan;
    plan.program = options.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    plan.output = static_cast<int>(options.outputHandle);
    plan.sockets = &sockets;
    plan.endWithClient = options.endWithClient;
    plan.client = ::getpid();

    Result<pid_t> pid = [&]() -> Result<pid_t> {
        if (!options.endWithClient) return forkAndRun(plan);
        auto spawner = TiedSpawner::instance();
        if (!spawner) return fail(spawner.error());
        return (*spawner)->run(plan);
    }();
    if (!pid) return failWrap("fork/exec " + options.program.string(), pid.error());
    return std::shared_ptr<Process>(std::make_shared<PosixProcess>(*pid));
}

std::vector<std::string> environmentEntries() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

bool environmentNamesIgnoreCase() { return false; }

std::optional<std::filesystem::path> findExecutableOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        const size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry means the current directory, as the shell treats it.
        auto candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
        if (isExecutableFile(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

const std::vector<std::string>& pythonSearchNames() {
    static const std::vector<std::string> names{"pythonw", "python", "python3"};
    return names;
}

const std::vector<std::string>& pythonRuntimeNames() {
    static const std::vector<std::string> names{"pythonw.exe", "python.exe", "python3", "python"};
    return names;
}

} // namespace morvia::platform

namespace morvia::platform {
int64_t currentProcessId() { return static_cast<int64_t>(getpid()); }

bool waitForProcessExit(int64_t pid, std::chrono::milliseconds limit) {
    // Not a child: nothing to wait on but its presence (kill with signal 0
    // fails with ESRCH once it is gone).
    if (pid <= 0) return true; // no process (0 and -1 would name groups)
    const auto end = std::chrono::steady_clock::now() + limit;
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
std::vector<std::string> processArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

} // namespace morvia::platform
