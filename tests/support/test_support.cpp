#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "app/log_file.h"
#include "core/log.h"
#include "platform/files/paths.h"

namespace morvia::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = platform::tempDir() / fmt::format("morvia-test-{}-{}", stamp, counter++);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::operator/(std::string_view name) const { return path_ / platform::pathFromUtf8(name); }

EnvOverride::EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    const std::string old = platform::getEnv(name);
    // An empty value is treated as unset by every reader in this program.
    if (!old.empty()) previous_ = old;
    if (value) platform::setEnv(name, *value);
    else platform::unsetEnv(name);
}

EnvOverride::~EnvOverride() {
    if (previous_) platform::setEnv(name_.c_str(), *previous_);
    else platform::unsetEnv(name_.c_str());
}

ControllerFixture::ControllerFixture() : client_(std::make_unique<DesktopClient>()) {
    client_->state.repoRoot = dir_.path();
    auto log = openLogFile(dir_.path());
    if (log) {
        logFile_ = *log;
        previousSink_ = setLogSink(fileLogSink(logFile_));
    }
}

ControllerFixture::~ControllerFixture() {
    // Both runners end before the log and the client's parts go, so no
    // task (a question a page asked, say) writes into a log already closed.
    client_->stopBackground();
    if (logFile_) {
        setLogSink(previousSink_);
        logFile_->close();
    }
}

std::string ControllerFixture::logText() const {
    return readText(dir_.path() / "windowsapp" / "morvia-windowsapp.log");
}

SettingsHome::SettingsHome()
    : xdg("XDG_CONFIG_HOME", platform::pathToUtf8(home.path())),
      appData("AppData", platform::pathToUtf8(home.path())),
      c(fx.controller()) {}

std::string SettingsHome::settingsText() const { return readText(settingsDir() / "chat.settings"); }

size_t countOccurrences(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(platform::pathToUtf8(entry.path().filename()));
    return names;
}

fs::path writeLeftoverTemporary(const fs::path& target, std::string_view text) {
#ifdef _WIN32
    const std::string name = platform::pathToUtf8(target.filename()) + ".tmp-4242-987654321";
#else
    const std::string name = "." + platform::pathToUtf8(target.filename()) + ".tmp-Ab3dE9";
#endif
    const fs::path path = target.parent_path() / platform::pathFromUtf8(name);
    writeText(path, text);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    return path;
}

fs::path testChildPath() {
    auto exe = platform::executablePath();
    return exe->parent_path() / MORVIA_TEST_CHILD;
}

fs::path sourceDir() {
#ifdef _WIN32
    // A Linux path: Wine shows the Linux root as drive Z:.
    return platform::pathFromUtf8(std::string("Z:") + MORVIA_SOURCE_DIR);
#else
    return platform::pathFromUtf8(MORVIA_SOURCE_DIR);
#endif
}

} // namespace morvia::test
