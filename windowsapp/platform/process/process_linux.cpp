#include "platform/process/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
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
            return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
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

Result<std::shared_ptr<Process>> startProcess(const ProcessOptions& options) {
    if (options.rawArguments) return fail("a raw command line is for Windows programs only");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int out = static_cast<int>(options.outputHandle);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, out, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    for (const intptr_t socket : options.inheritedSockets) {
        if (socket <= 2) {
            posix_spawn_file_actions_destroy(&actions);
            return fail("a socket to hand to a child cannot be standard input or output");
        }
        // Onto itself: glibc then clears close-on-exec on the child's copy
        // only; this process's copy keeps it for every other spawn.
        const int fd = static_cast<int>(socket);
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    }
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }

    // The child starts with default signal handling and an empty mask, so a
    // client that blocks SIGINT for its own handling does not pass that on.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvStore;
    argvStore.push_back(options.program.string());
    argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = options.environment;
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::fromErrno("fork/exec " + options.program.string(), rc));
    return std::shared_ptr<Process>(std::make_shared<PosixProcess>(pid));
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
std::vector<std::string> processArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

} // namespace morvia::platform
