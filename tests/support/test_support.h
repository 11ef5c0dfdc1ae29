// Fixtures shared by the test programs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/client.h"
#include "core/log.h"
#include "platform/files/files.h"
#include "state/controller.h"

namespace morvia {
class LogFile;
}

namespace morvia::test {

// A fresh directory under the system temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const;

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable for the lifetime
// of the object and restores the previous state afterwards.
class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<std::string> value);
    ~EnvOverride();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A client's parts (app/client.h) with the log in a temporary folder;
// controller() is their shared state.
class ControllerFixture {
public:
    ControllerFixture();
    ~ControllerFixture();
    appController& controller() { return client_->state; }
    DesktopClient& client() { return *client_; }
    std::string logText() const;
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::unique_ptr<DesktopClient> client_;
    std::shared_ptr<LogFile> logFile_;
    std::shared_ptr<LogSink> previousSink_;
};

// The client's parts (ControllerFixture) with a temporary per-user settings
// folder (XDG_CONFIG_HOME on Linux, AppData on Windows); `c` is their
// shared state.
struct SettingsHome {
    ControllerFixture fx;
    TempDir home;
    EnvOverride xdg;
    EnvOverride appData;
    appController& c;
    SettingsHome();
    std::filesystem::path settingsDir() const { return home / "morvia"; }
    // The settings file as it stands on disk.
    std::string settingsText() const;
};

size_t countOccurrences(std::string_view text, std::string_view what);

std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, std::string_view text);
// The names of the entries directly in `dir`, as UTF-8.
std::set<std::string> namesIn(const std::filesystem::path& dir);

// A file named as platform::writeFileAtomic(target) names its temporary on
// this OS, holding `text` and last written an hour ago: what a writer that
// died before its rename leaves behind.
std::filesystem::path writeLeftoverTemporary(const std::filesystem::path& target, std::string_view text = "half");

// The test child program, next to the test executables.
std::filesystem::path testChildPath();
std::filesystem::path sourceDir();

} // namespace morvia::test
