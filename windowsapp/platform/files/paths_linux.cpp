/*
 * Finds the per-user directories, the temporary directory and the running executable on Linux, and
 * wraps the C library's environment calls. The directory lookups go through getEnv, which reports
 * an unset variable as an empty string, so unset and empty take the same fallback. Nothing is
 * cached and no directory is created or checked for existence here.
 */
#include "platform/files/paths.h"

#include <cstdlib>
#include <system_error>

#include "base/text.h"

namespace morvia::platform {

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }
std::string pathToUtf8(const std::filesystem::path& path) { return path.string(); }

Result<std::filesystem::path> roamingAppDataDir() {
    std::string dir = getEnv("XDG_CONFIG_HOME");
    if (!dir.empty()) {
        // A relative value is an error, not a cue to fall back: XDG_CONFIG_HOME=conf fails even
        // when HOME is set.
        if (dir.front() != '/') {
            return fail("path in $XDG_CONFIG_HOME is relative");
        }
        return std::filesystem::path(dir);
    }
    std::string home = getEnv("HOME");
    if (home.empty()) {
        return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    return std::filesystem::path(home) / ".config";
}

Result<std::filesystem::path> localStateDir() {
    if (std::string dir = getEnv("XDG_STATE_HOME"); !dir.empty()) {
        if (dir.front() != '/') return fail("path in $XDG_STATE_HOME is relative");
        return std::filesystem::path(dir);
    }
    std::string home = getEnv("HOME");
    if (home.empty()) return fail("neither $XDG_STATE_HOME nor $HOME are defined");
    return std::filesystem::path(home) / ".local" / "state";
}

std::filesystem::path tempDir() {
    std::string dir = getEnv("TMPDIR");
    return dir.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(dir);
}

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    // The kernel keeps this link pointing at the running binary, so argv[0] and the working
    // directory play no part.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::fromErrno("readlink /proc/self/exe", ec.value()));
    return p;
}

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    // getenv returns null for an unset name, and a std::string must not be built from null.
    return v ? std::string(v) : std::string();
}

void setEnv(const char* name, std::string_view value) {
    ::setenv(name, std::string(value).c_str(), 1);
}

void unsetEnv(const char* name) { ::unsetenv(name); }

} // namespace morvia::platform
