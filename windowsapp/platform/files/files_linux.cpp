#include "platform/files/files.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvia::platform {

OutputFile::~OutputFile() { close(); }

void OutputFile::write(std::string_view data) {
    const int fd = static_cast<int>(handle_.load());
    if (fd < 0) return;
    // O_APPEND makes each write land at the end as one unit.
    (void)!::write(fd, data.data(), data.size());
}

void OutputFile::close() {
    const int fd = static_cast<int>(handle_.exchange(-1));
    if (fd >= 0) ::close(fd);
}

Result<std::uint64_t> OutputFile::size() const {
    const int fd = static_cast<int>(handle_.load());
    if (fd < 0) return fail("the file is closed");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", errno));
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Opens a private file: O_NOFOLLOW refuses a link as the last element, and
// O_NONBLOCK keeps a FIFO put in its place from blocking the open (cleared
// again once the file is known to be a regular one). Another user's file
// is closed unread and unwritten. The caller owns the descriptor.
Result<int> openPrivate(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return fail(Error("refusing " + path.string() + ": it is a symbolic link", Error::Kind::generic, err));
        if (err == ENXIO) return fail(Error("refusing " + path.string() + ": it is not a regular file", Error::Kind::generic, err));
        return fail(Error::fromErrno("open " + path.string(), err));
    }
    struct stat st {};
    std::string refusal;
    if (::fstat(fd, &st) != 0) refusal = "it cannot be examined";
    else if (!S_ISREG(st.st_mode)) refusal = "it is not a regular file";
    else if (st.st_uid != ::geteuid()) refusal = "it belongs to another user";
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) refusal = "its permissions cannot be narrowed";
    if (refusal.empty() && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) refusal = "it cannot be prepared";
    if (!refusal.empty()) {
        ::close(fd);
        return fail("refusing " + path.string() + ": " + refusal);
    }
    return fd;
}

Result<std::string> readAll(int fd, const std::filesystem::path& path) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(Error::fromErrno("read " + path.string(), err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace

Result<std::shared_ptr<OutputFile>> openAppendFile(const std::filesystem::path& path) {
    auto fd = openPrivate(path, O_WRONLY | O_CREAT | O_APPEND);
    if (!fd) return fail(fd.error());
    return std::shared_ptr<OutputFile>(new OutputFile(*fd));
}

Status createDirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto st = createDirectories(dir.parent_path()); !st) return st;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        const int err = errno;
        // Created meanwhile by someone else is fine; a file in the way is not.
        if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
        return fail(Error::fromErrno("mkdir " + dir.string(), err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("open " + path.string(), errno));
    return readAll(fd, path);
}

Result<std::string> readPrivateFile(const std::filesystem::path& path) {
    auto fd = openPrivate(path, O_RDONLY);
    if (!fd) return fail(fd.error());
    return readAll(*fd, path);
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    // The rename would take another user's file away from them (the folder
    // is ours); such a file means something is wrong, so nothing is written.
    if (struct stat existing {}; ::lstat(path.c_str(), &existing) == 0 && existing.st_uid != ::geteuid()) {
        return fail("refusing to replace " + path.string() + ": it belongs to another user");
    }
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data()); // created with mode 0600
    if (fd < 0) return fail(Error::fromErrno("create temporary file in " + path.parent_path().string(), errno));
    auto abandon = [&](const char* op) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(Error::fromErrno(op, err));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write");
        }
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon("chmod");
    if (::fsync(fd) != 0) return abandon("fsync");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return fail(Error::fromErrno("close", err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return fail(Error::fromErrno("rename", err));
    }
    // Make the rename itself durable; failure here does not undo the write.
    const int dirfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return {};
}

namespace {

// True for the six letters and digits mkstemp puts after ".<name>.tmp-".
bool isTemporarySuffix(std::string_view rest) {
    return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

} // namespace

Status removeStaleTemporaryFiles(const std::filesystem::path& target) {
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        const int err = errno;
        if (err == ENOENT) return {};
        return fail(Error::fromErrno("list " + dir.string(), err));
    }
    const int dfd = ::dirfd(d);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Status result;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (entry == nullptr) {
            const int err = errno;
            if (err != 0 && result) result = fail(Error::fromErrno("list " + dir.string(), err));
            break;
        }
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix) || !isTemporarySuffix(name.substr(prefix.size()))) continue;
        struct stat st {};
        // Links and folders with such a name are not ours: only regular files go.
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // A time in the future (the clock was set back) counts as young.
        if (st.st_mtim.tv_sec > now.tv_sec || now.tv_sec - st.st_mtim.tv_sec < kTemporaryFileGracePeriod.count()) {
            continue;
        }
        if (::unlinkat(dfd, entry->d_name, 0) != 0) {
            const int err = errno;
            if (err != ENOENT && result) result = fail(Error::fromErrno("remove " + (dir / entry->d_name).string(), err));
        }
    }
    ::closedir(d);
    return result;
}

Result<bool> createNewFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return fail(Error::fromErrno("create " + path.string(), errno));
    }
    ::close(fd);
    return true;
}

Status removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove " + path.string(), errno));
    return {};
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::fromErrno("rename " + from.string(), errno));
    return {};
}

} // namespace morvia::platform
