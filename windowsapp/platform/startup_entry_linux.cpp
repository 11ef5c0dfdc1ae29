#include "platform/startup_entry.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace morvia::platform {

namespace {

// Inside a double-quoted Exec argument: ", `, $ and \ take a backslash, and
// % (a field code) is doubled, so a path can never expand into something else.
std::string quoteExecArgument(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

class AutostartEntries final : public StartupEntries {
public:
    explicit AutostartEntries(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::string storedForm(std::string_view executable, std::string_view root) const override {
        const std::string exec = quoteExecArgument(executable) + " --hidden " + quoteExecArgument(root);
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
