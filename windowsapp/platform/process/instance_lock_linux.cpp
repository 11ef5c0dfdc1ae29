#include "platform/process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/paths.h"

namespace morvia::platform {
namespace {

class FileLock final : public InstanceLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { release(); }
    void release() override {
        if (fd_ >= 0) close(fd_); // closing the descriptor drops the lock
        fd_ = -1;
    }

private:
    int fd_;
};

// $XDG_RUNTIME_DIR (private to the user by definition), else a per-user
// folder in the temporary directory that we create 0700 and must own.
Result<std::string> lockDirectory() {
    const std::string runtime = getEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return runtime;
    const std::string dir = pathToUtf8(tempDir() / ("morvia-" + std::to_string(getuid())));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::fromErrno("mkdir " + dir, errno));
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return fail(Error::fromErrno("lstat " + dir, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        return fail(dir + " is not a private folder of this user");
    }
    return dir;
}

} // namespace

Result<LockOutcome> acquireSingleInstanceLock() {
    auto dir = lockDirectory();
    if (!dir) return failWrap("could not prepare single-instance lock name", dir.error());
    const std::string path = *dir + "/MorviaChatDesktopApp.lock";
    // Close-on-exec: a child (the local server, the web process) must never
    // inherit, and so keep, the lock.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failWrap("could not acquire single-instance lock", Error::fromErrno("open " + path, errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        close(fd);
        if (code == EWOULDBLOCK) return LockOutcome{AlreadyRunning{}};
        return failWrap("could not acquire single-instance lock", Error::fromErrno("flock " + path, code));
    }
    return LockOutcome{std::make_unique<FileLock>(fd)};
}

} // namespace morvia::platform
