// The real client started from a folder holding a planted DLL under the name
// of system DLLs it uses that are not KnownDLLs (tests/support/planted_dll),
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

bool samePath(const fs::path& a, const fs::path& b) {
    return _wcsicmp(a.lexically_normal().wstring().c_str(), b.lexically_normal().wstring().c_str()) == 0;
}

class PlantedDlls : public WindowsClient {
protected:
    // A copy of the client in a folder of its own with the planted DLL
    // beside it under each of `names` (without ".dll"), started as start()
    // starts the built one, up to the page being navigated to. By then its
    // proxy has drawn its secret and token (bcrypt), accepts connections
    // (mswsock's AcceptEx) and the runtime's version was read (version).
    Client& startPlanted(const std::vector<std::string>& names) {
        fs::create_directories(folder);
        fs::copy_file(platform::pathFromUtf8(std::string("Z:") + MORVIA_CLIENT_EXE), exe);
        // Wine takes its own builtin copy of a system DLL over a file of that
        // name it finds beside the program (and names the module after where
        // it found the file); Windows takes the file. Native first for these
        // names makes Wine do as Windows does. WINEDLLOVERRIDES in a child's
        // environment is not read (Wine takes that variable from the parent's
        // Unix environment), so it is Wine's per-program setting, for
        // morvia-community.exe, in the registry of the tests' own prefix.
        HKEY overrides = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kOverridesKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &overrides,
                                  nullptr),
                  ERROR_SUCCESS);
        static constexpr wchar_t kNativeFirst[] = L"native,builtin";
        for (const auto& name : names) {
            fs::copy_file(platform::pathFromUtf8(std::string("Z:") + MORVIA_PLANTED_DLL), folder / (name + ".dll"));
            if (overrides == nullptr) continue;
            const std::wstring value = platform::pathFromUtf8(name).wstring();
            EXPECT_EQ(RegSetValueExW(overrides, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(kNativeFirst),
                                     sizeof kNativeFirst),
                      ERROR_SUCCESS);
            overridden.push_back(value);
        }
        if (overrides != nullptr) RegCloseKey(overrides);
        Client& c = startProgram(exe, {platform::pathToUtf8(home.root)}, environment());
        HWND window = nullptr;
        EXPECT_TRUE(waitFor([&] { return shown(window = mainWindow(c)); })) << home.log();
        EXPECT_TRUE(waitFor([&] { return home.runtime().find("navigate http://127.0.0.1:") != std::string::npos; }))
            << home.runtime();
        return c;
    }
    // The client's modules named `name`.dll, by full path.
    static std::vector<fs::path> loaded(const std::vector<fs::path>& modules, const std::string& name) {
        std::vector<fs::path> out;
        const fs::path file = platform::pathFromUtf8(name + ".dll");
        for (const auto& m : modules) {
            if (_wcsicmp(m.filename().c_str(), file.c_str()) == 0) out.push_back(m);
        }
        return out;
    }
    static fs::path systemCopy(const std::string& name) {
        wchar_t system[MAX_PATH];
        const UINT n = GetSystemDirectoryW(system, MAX_PATH);
        return fs::path(std::wstring(system, n)) / platform::pathFromUtf8(name + ".dll");
    }

    void TearDown() override {
        WindowsClient::TearDown();
        for (const auto& name : overridden) RegDeleteKeyValueW(HKEY_CURRENT_USER, kOverridesKey, name.c_str());
    }

    static constexpr wchar_t kOverridesKey[] = L"Software\\Wine\\AppDefaults\\morvia-community.exe\\DllOverrides";
    fs::path folder = home.dir / "install";
    fs::path exe = folder / "morvia-community.exe";
    std::vector<std::wstring> overridden;
};

TEST_F(PlantedDlls, NoneIsLoaded) {
    // Not version.dll: Wine's own user32.dll imports it, so under Wine it is
    // looked for beside the program while the loader maps user32, before
    // any of the client's code runs (Windows' user32 does not import it;
    // docs/windows-smoke.md has it checked there; the next test has the
    // client's own calls past it).
    static const std::vector<std::string> planted = {"winhttp", "credui",  "iphlpapi", "secur32",
                                                     "bcrypt",  "crypt32", "mswsock"};
    Client& c = startPlanted(planted);
    // A marker means a planted copy ran in the client; checked first, since
    // a client calling into one gets no further (it exports nothing).
    for (const auto& name : planted) {
        EXPECT_FALSE(fs::exists(folder / (name + ".dll.loaded"))) << name << ".dll ran in the client";
    }
    ASSERT_FALSE(HasFailure());
    const std::vector<fs::path> modules = modulesOf(c.pid());
    ASSERT_FALSE(modules.empty()) << "the client's modules can be listed";
    std::vector<std::string> fromFolder;
    for (const auto& m : modules) {
        if (samePath(m.parent_path(), folder) && !samePath(m, exe)) fromFolder.push_back(platform::pathToUtf8(m));
    }
    EXPECT_TRUE(fromFolder.empty()) << "loaded from the client's folder: " << testing::PrintToString(fromFolder);
    // The delay-loaded DLLs in use by now did load, from the system: the
    // client runs on them rather than having lost them.
    for (const char* used : {"bcrypt", "mswsock"}) {
        const auto copies = loaded(modules, used);
        EXPECT_TRUE(copies.size() == 1 && samePath(copies[0], systemCopy(used)))
            << used << ".dll is in use: " << testing::PrintToString(copies);
    }
}

// A module of the same name already in the process, from anywhere, does not
// take the client's delay-loaded calls: under Wine the planted version.dll
// is in (Wine's user32 imports it) before the client's code runs, and the
// runtime's version is still read from System32's copy, so the client
// starts.
TEST_F(PlantedDlls, ASameNamedModuleAlreadyLoadedIsNotUsed) {
    Client& c = startPlanted({"version"});
    ASSERT_FALSE(HasFailure()) << "the client's own calls went to the planted copy";
    const auto copies = loaded(modulesOf(c.pid()), "version");
    EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [&](const fs::path& m) { return samePath(m, systemCopy("version")); }))
        << testing::PrintToString(copies);
}

} // namespace
} // namespace morvia
