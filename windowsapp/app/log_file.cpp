/*
 * Opens the client's log for appending, in the application root or else in the per-user state
 * folder, and wraps an open file in a sink for the logger.
 */
#include "app/log_file.h"

#include "platform/files/paths.h"

namespace morvia {

namespace {

class FileSink final : public LogSink {
public:
    explicit FileSink(std::shared_ptr<platform::OutputFile> file) : file_(std::move(file)) {}
    void write(std::string_view line) override { file_->write(line); }

private:
    // Shared with start-up, which also passes the file to the local server and closes it only
    // after the sink has been removed.
    std::shared_ptr<platform::OutputFile> file_;
};

} // namespace

namespace {

Result<std::shared_ptr<platform::OutputFile>> openLogIn(const std::filesystem::path& dir) {
    if (auto st = platform::createDirectories(dir); !st) {
        return failWrap("could not prepare log directory", st.error());
    }
    const auto path = dir / platform::pathFromUtf8(kLogFileName);
    auto file = platform::openAppendFile(path);
    if (!file) return failWrap(fmt::format("could not open {}", platform::pathToUtf8(path)), file.error());
    return file;
}

} // namespace

Result<std::shared_ptr<platform::OutputFile>> openLogFile(const std::filesystem::path& root) {
    auto inRoot = openLogIn(root / platform::pathFromUtf8(kLogDirName));
    // Any failure leads on to the fallback, whether the folder could not be made or the file could
    // not be opened.
    if (inRoot) return inRoot;
    // Installed under /usr the root is read-only; the client must still
    // start, and its log must stay per user.
    if (auto state = platform::localStateDir()) {
        if (auto inState = openLogIn(*state / "morvia")) return inState;
    }
    return inRoot;
}

std::shared_ptr<LogSink> fileLogSink(std::shared_ptr<platform::OutputFile> file) {
    return std::make_shared<FileSink>(std::move(file));
}

} // namespace morvia
