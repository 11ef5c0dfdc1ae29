// Loading the per-user settings file: the whole input is the file's
// content. The file lives in a temporary settings folder (XDG_CONFIG_HOME)
// made once per process and removed at exit.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "communities/tenant_lists.h"
#include "fuzz_support.h"
#include "state/controller.h"
#include "state/settings.h"

namespace {

namespace fs = std::filesystem;
using morvia::fuzz::printable;

fs::path settingsHome;
// Never destroyed: nothing may run after the harness's own exit handler.
morvia::appController* controller = nullptr;

void removeHome() {
    std::error_code ec;
    fs::remove_all(settingsHome, ec);
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        std::abort();
    }
}

morvia::appSettings loaded() {
    std::shared_lock lock(controller->settingsMu);
    return controller->settings;
}

std::string show(const morvia::appSettings& s) { return printable(morvia::encodeSettings(s)); }

// Sessions are written to the file only sealed (the settings tests cover
// them); everything else must survive a save and a load as it was.
morvia::appSettings sessionsAside(morvia::appSettings s) {
    s.TenantSessions.clear();
    s.RememberLogin = false;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (fs::temp_directory_path() / "morvia-fuzz-settings-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    settingsHome = tmpl;
    std::atexit(removeHome);
    setenv("XDG_CONFIG_HOME", settingsHome.c_str(), 1);
    unsetenv("MORVIA_TENANT_BASE_DOMAIN");
    fs::create_directories(settingsHome / "morvia");
    controller = new morvia::appController();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = morvia::fuzz::asText(data, size);
    const fs::path file = settingsHome / "morvia" / "chat.settings";
    writeFile(file, text);

    const auto status = controller->loadSettings();
    const bool blank = morvia::trimSpace(text).empty();
    const auto decoded = morvia::decodeSettings(text);
    // A file that cannot be read as settings is reported, never half-used.
    FUZZ_CHECK(status.has_value() == (blank || decoded.has_value()),
               "file: " + printable(text.substr(0, 400)) + "\nload: " + (status ? "ok" : status.error().message()));
    if (!status) return 0;

    const morvia::appSettings s = loaded();
    const std::string shown = "file: " + printable(text.substr(0, 400)) + "\nloaded: " + show(s);
    FUZZ_CHECK(s.SavedSession.empty(), shown);
    FUZZ_CHECK(s.RememberLogin == morvia::hasTenantSessions(s.TenantSessions), shown);
    FUZZ_CHECK(s.RecentTenants.size() <= morvia::kMaxRecentTenants, shown);
    // What was loaded can be saved and reads back the same, and no session
    // is written in the clear.
    const std::string saved = morvia::encodeSettings(s);
    const auto reread = morvia::decodeSettings(saved);
    FUZZ_CHECK(reread.has_value() && sessionsAside(*reread) == sessionsAside(s) && reread->TenantSessions.empty(),
               shown + "\nsaved: " + printable(saved));

    // Loading a saved file again changes nothing: a save and a restart keep
    // the community, its sessions and the recent list. (A file that never
    // chose a community is the exception: any saved file counts as chosen.)
    if (s.TenantInitialized) {
        writeFile(file, saved);
        const auto second = controller->loadSettings();
        FUZZ_CHECK(second.has_value(), shown + "\nsecond load: " + second.error().message());
        FUZZ_CHECK(sessionsAside(loaded()) == sessionsAside(s), shown + "\nloaded again: " + show(loaded()));
    }
    return 0;
}
