#include "platform/system/startup_entry.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace morvia::platform {

namespace {

// One argument of an Exec line, as it must appear in the file. Two layers:
// the Exec rules put a backslash before ", `, $ and \ inside double quotes
// and double % (so no field code can expand); then the key file's string
// rules, which a reader undoes first, double every backslash again.
std::string quoteExecArgument(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$') out += "\\\\";
        if (c == '\\') out += "\\\\\\\\";
        if (c == '%') out += '%';
        if (c != '\\') out += c;
    }
    return out + "\"";
}

// Why `path` cannot stand in an Exec line, or empty when it can. Key files
// are UTF-8 lines: control characters and invalid sequences have no place.
std::string unwritable(std::string_view path) {
    for (size_t pos = 0; pos < path.size();) {
        const size_t start = pos;
        const char32_t cp = decodeUtf8(path, pos);
        if (cp == 0xFFFD && pos - start != 3) return "is not UTF-8"; // a real U+FFFD takes 3 bytes
        if (cp < 0x20 || cp == 0x7F) return "holds a control character";
    }
    return {};
}

class AutostartEntries final : public StartupEntries {
public:
    explicit AutostartEntries(std::filesystem::path dir) : dir_(std::move(dir)) {}

    Result<std::string> storedForm(std::string_view executable, std::string_view root) const override {
        for (std::string_view path : {executable, root}) {
            if (const std::string why = unwritable(path); !why.empty()) {
                return fail(fmt::format("the path {:?} {}, which a desktop entry cannot hold", path, why));
            }
        }
        // GIO looks the program up before it decodes %%, so a program path
        // holding % is rejected; env runs it as a plain argument instead.
        // env would read a "name=value" argument as a variable, though, so a
        // path with both has no form the desktop accepts.
        std::string exec;
        if (executable.find('%') != std::string_view::npos) {
            if (executable.find('=') != std::string_view::npos) {
                return fail(fmt::format("the program path {:?} holds both % and =, which no desktop entry can start",
                                        executable));
            }
            exec = "/usr/bin/env ";
        }
        exec += quoteExecArgument(executable) + " --hidden " + quoteExecArgument(root);
        return "[Desktop Entry]\nType=Application\nName=Morvia Community\nComment=Start Morvia Community in the "
               "tray at sign-in\nExec=" +
               exec + "\nIcon=morvia-community\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    }
    Result<std::string> readCurrent() override { return readFile(current()); }
    Status writeCurrent(std::string_view stored) override { return writeFileAtomic(current(), stored, 0644); }
    Status deleteCurrent() override { return removeFile(current()); }
    void deleteOlder() override { (void)removeFile(dir_ / "morvia-windows.desktop"); }

private:
    std::filesystem::path current() const { return dir_ / "morvia-community.desktop"; }
    std::filesystem::path dir_;
};

} // namespace

Result<std::unique_ptr<StartupEntries>> openStartupEntries(StartupAccess access) {
    auto config = roamingAppDataDir();
    if (!config) return fail(config.error());
    const auto dir = *config / "autostart";
    if (access == StartupAccess::createForUpdate) {
        if (auto st = createDirectories(dir); !st) return fail(st.error());
    } else {
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) {
            return fail(Error("open " + dir.string() + ": no such directory", Error::Kind::notFound));
        }
    }
    return std::unique_ptr<StartupEntries>(new AutostartEntries(dir));
}

} // namespace morvia::platform
