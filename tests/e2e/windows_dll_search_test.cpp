// The real client started from a folder holding a planted DLL under the name
// of the system DLLs it uses that are not KnownDLLs (tests/support/planted_dll),
// as a per-user install in %LOCALAPPDATA% could: it runs on the system's
// copies and loads none of the planted ones, neither at start (the loader's
// imports) nor later (the delay-loaded ones, on first use).
#include "e2e/windows_client.h"

#include <tlhelp32.h>

#include <set>

namespace morvia {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// What a process has loaded, by full path.
std::vector<fs::path> modulesOf(DWORD pid) {
    std::vector<fs::path> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snapshot == INVALID_HANDLE_VALUE) return out;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
        out.emplace_back(entry.szExePath);
    }
    CloseHandle(snapshot);
    return out;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
    return _wcsicmp(a.lexically_normal().wstring().c_str(), b.lexically_normal().wstring().c_str()) == 0;
}

TEST_F(WindowsClient, LoadsNoDllPlantedBesideItself) {
    // Not version.dll: Wine's own user32.dll imports it, so under Wine it is
    // looked for beside the program while the loader maps user32, before
    // any of the client's code runs (Windows' user32 does not import it;
    // docs/windows-smoke.md has it checked there).
    static const std::vector<std::string> planted = {"winhttp", "credui",  "iphlpapi", "secur32",
                                                     "bcrypt",  "crypt32", "mswsock"};
    const fs::path folder = home.dir / "install";
    fs::create_directories(folder);
    const fs::path exe = folder / "morvia-community.exe";
    fs::copy_file(platform::pathFromUtf8(std::string("Z:") + MORVIA_CLIENT_EXE), exe);
    std::string nativeFirst;
    for (const auto& name : planted) {
        fs::copy_file(platform::pathFromUtf8(std::string("Z:") + MORVIA_PLANTED_DLL), folder / (name + ".dll"));
        nativeFirst += (nativeFirst.empty() ? "" : ",") + name;
    }
    // Wine takes its own builtin copy of a system DLL over one it finds
    // beside the program; Windows takes the first it finds. Native first for
    // these names makes Wine search as Windows does.
    std::vector<std::string> env = environment();
    std::string overrides = nativeFirst + "=n,b";
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (_strnicmp(it->c_str(), "WINEDLLOVERRIDES=", 17) == 0) {
            overrides = it->substr(17) + ";" + overrides;
            env.erase(it);
            break;
        }
    }
    env.push_back("WINEDLLOVERRIDES=" + overrides);

    Client& c = startProgram(exe, {platform::pathToUtf8(home.root)}, env);
    HWND window = nullptr;
    ASSERT_TRUE(waitFor([&] { return shown(window = mainWindow(c)); })) << home.log();
    // By the time the page is navigated to, the client's proxy has drawn its
    // secret and token (bcrypt) and accepts connections (mswsock's AcceptEx).
    ASSERT_TRUE(waitFor([&] { return home.runtime().find("navigate http://127.0.0.1:") != std::string::npos; }))
        << home.runtime();
    const std::vector<fs::path> modules = modulesOf(c.pid());
    ASSERT_FALSE(modules.empty()) << "the client's modules can be listed";

    // A marker means code from a planted copy ran in the client. Under Wine
    // not every planted copy that is mapped leaves one, so the module list
    // below is what decides.
    for (const auto& name : planted) {
        EXPECT_FALSE(fs::exists(folder / (name + ".dll.loaded"))) << name << ".dll ran in the client";
    }
    std::vector<std::string> fromFolder;
    std::set<std::string> fromSystem;
    for (const auto& m : modules) {
        if (_wcsicmp(m.filename().c_str(), exe.filename().c_str()) == 0) continue;
        if (sameFolder(m.parent_path(), folder)) {
            fromFolder.push_back(platform::pathToUtf8(m));
            continue;
        }
        for (const auto& name : planted) {
            if (_wcsicmp(m.filename().c_str(), platform::pathFromUtf8(name + ".dll").c_str()) == 0) {
                fromSystem.insert(name);
            }
        }
    }
    EXPECT_TRUE(fromFolder.empty()) << "loaded from the client's folder: " << testing::PrintToString(fromFolder);
    // The delay-loaded DLLs in use by now did load, from the system: the
    // client runs on them rather than having lost them.
    for (const char* used : {"bcrypt", "mswsock"}) {
        EXPECT_TRUE(fromSystem.contains(used)) << used << ".dll is in use; loaded: " << testing::PrintToString(fromSystem);
    }
}

} // namespace
} // namespace morvia
