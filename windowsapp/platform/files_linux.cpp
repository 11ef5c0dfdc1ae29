/*
 * Implements appending output, whole-file reads, atomic replacement, directory creation and
 * removal with POSIX calls. An OutputFile keeps its descriptor in handle_, where -1 stands for
 * closed; openAppendFile is what fills it. Apart from OutputFile's own write and close, which
 * report nothing, failures come back as an errno error naming the operation.
 */
#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvia::platform {

OutputFile::~OutputFile() { close(); }

void OutputFile::write(std::string_view data) {
    const int fd = static_cast<int>(handle_.load());
    // After close() the text is dropped without an error.
    if (fd < 0) return;
    // O_APPEND makes each write land at the end as one unit.
    (void)!::write(fd, data.data(), data.size());
}

void OutputFile::close() {
    // The exchange gives the descriptor to one caller only, so an explicit close() followed by the
    // destructor closes it once. A second ::close could hit a number already reused for another
    // file.
    const int fd = static_cast<int>(handle_.exchange(-1));
    if (fd >= 0) ::close(fd);
}

Result<std::shared_ptr<OutputFile>> openAppendFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::fromErrno("open " + path.string(), errno));
    return std::shared_ptr<OutputFile>(new OutputFile(fd));
}

Status createDirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        // Parents come first: for a/b/c with only a present, the recursion stops at a, then b and
        // c are made on the way back. The root is its own parent, which the comparison above
        // catches to end the recursion.
        if (auto st = createDirectories(dir.parent_path()); !st) return st;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        const int err = errno;
        // Created meanwhile by someone else is fine; a file in the way is not.
        if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
        // EEXIST here means something other than a directory holds the name, so ENOTDIR describes
        // it better.
        return fail(Error::fromErrno("mkdir " + dir.string(), err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("open " + path.string(), errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any data was read; nothing is lost by asking again.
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

Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    // The temporary sits beside the target because rename cannot cross file systems. For
    // /etc/app.conf the template is /etc/.app.conf.tmp-XXXXXX, and mkstemp overwrites the six X's
    // in place, so tmpl then holds the real name.
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data()); // created with mode 0600
    if (fd < 0) return fail(Error::fromErrno("create temporary file in " + path.parent_path().string(), errno));
    auto abandon = [&](const char* op) {
        // Saved first, since close and unlink may overwrite errno.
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
        // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next round
        // offers the remaining 6 from offset 4.
        done += static_cast<size_t>(n);
    }
    // The mode is set before the rename, so the target name never appears with the temporary's
    // 0600. Unlike a mode given to open, fchmod is not narrowed by the umask.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon("chmod");
    // The data must reach the disk before the rename, or a crash could leave the target name on an
    // incomplete file.
    if (::fsync(fd) != 0) return abandon("fsync");
    // A failed close does not go through abandon, which would close the descriptor a second time.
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

Status removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove " + path.string(), errno));
    return {};
}

} // namespace morvia::platform
