#include "app/log_file.h"

#include <utility>

#include "platform/files/paths.h"

namespace morvia {

LogFile::LogFile(std::filesystem::path path, std::shared_ptr<platform::OutputFile> file, std::uint64_t limit)
    : path_(std::move(path)), limit_(limit), file_(std::move(file)) {}

Result<std::shared_ptr<LogFile>> LogFile::open(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = platform::openAppendFile(path);
    if (!file) return fail(file.error());
    return std::shared_ptr<LogFile>(new LogFile(path, std::move(*file), limit));
}

std::filesystem::path LogFile::previousPath() const {
    auto previous = path_;
    previous += ".1";
    return previous;
}

std::shared_ptr<platform::OutputFile> LogFile::currentFile() const {
    std::lock_guard lock(mu_);
    return file_;
}

void LogFile::write(std::string_view data) {
    std::lock_guard lock(mu_);
    if (!file_) return;
    // The file's own length, so a child's output in it counts; a file whose
    // length cannot be read is written to and tried again next time.
    if (auto size = file_->size(); size && *size > 0 && *size + data.size() > limit_) rotate();
    file_->write(data);
}

void LogFile::rotate() {
    auto noteFailure = [this](const Error& error) {
        if (std::exchange(failureNoted_, true)) return;
        // Straight into the file: the log's own lock is held by our caller.
        file_->write(fmt::format("[{}] could not start a new log file, going on in this one: {}\n",
                                 localTimestamp(), error.message()));
    };
    if (!movedAside_) {
        // Renamed while open: this handle goes on writing into "<name>.1"
        // until the fresh file is open, so no line lands nowhere.
        if (auto moved = platform::renameFile(path_, previousPath()); !moved) return noteFailure(moved.error());
        movedAside_ = true;
    }
    auto fresh = platform::openAppendFile(path_);
    if (!fresh) return noteFailure(fresh.error());
    // The old file closes when its last holder (a child's start-up) lets go.
    file_ = std::move(*fresh);
    movedAside_ = false;
    failureNoted_ = false;
}

void LogFile::close() {
    std::shared_ptr<platform::OutputFile> file;
    {
        std::lock_guard lock(mu_);
        file = std::exchange(file_, nullptr);
    }
    // Nothing writes through this object any more; others holding the file
    // (currentFile()) find it closed too.
    if (file) file->close();
}

namespace {

class FileSink final : public LogSink {
public:
    explicit FileSink(std::shared_ptr<LogFile> file) : file_(std::move(file)) {}
    void write(std::string_view line) override { file_->write(line); }

private:
    std::shared_ptr<LogFile> file_;
};

Result<std::shared_ptr<LogFile>> openLogIn(const std::filesystem::path& dir, std::uint64_t limit) {
    if (auto st = platform::createDirectories(dir); !st) {
        return failWrap("could not prepare log directory", st.error());
    }
    const auto path = dir / platform::pathFromUtf8(kLogFileName);
    auto file = LogFile::open(path, limit);
    if (!file) return failWrap(fmt::format("could not open {}", platform::pathToUtf8(path)), file.error());
    return file;
}

} // namespace

Result<std::shared_ptr<LogFile>> openLogFile(const std::filesystem::path& root, std::uint64_t limit) {
    auto inRoot = openLogIn(root / platform::pathFromUtf8(kLogDirName), limit);
    if (inRoot) return inRoot;
    // Installed under /usr the root is read-only; the client must still
    // start, and its log must stay per user.
    if (auto state = platform::localStateDir()) {
        if (auto inState = openLogIn(*state / "morvia", limit)) return inState;
    }
    return inRoot;
}

std::shared_ptr<LogSink> fileLogSink(std::shared_ptr<LogFile> file) {
    return std::make_shared<FileSink>(std::move(file));
}

} // namespace morvia
