// What the Windows end-to-end tests share: the real morvia-community.exe
// under Wine with the stand-in WebView2 runtime
// (tests/support/webview2_standin) in place of the one Wine lacks, the demo
// site over https (started natively by scripts/run-windows-tests' launcher),
// and the test program in the user's seat: it finds the windows, clicks the
// tray through its window as the shell would, picks menu items with the
// keyboard and reads the client's log and the runtime's record.
#pragma once
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "credentials/credential_store.h"
#include "net/http_client.h"
#include "platform/files/paths.h"
#include "platform/process/instance_lock.h"
#include "platform/process/process.h"
#include "platform/win/win_text.h"
#include "state/controller.h"
#include "support/demo_site.h"
#include "support/test_support.h"

namespace morvia::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr wchar_t kTitle[] = L"Morvia Community";

inline bool waitFor(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

// Runs `commandLine` (a setup, msiexec, an uninstaller) and waits for it,
// `limit` at most; its exit code, or -1 when it could not start or did not
// end.
inline int runToEnd(std::wstring commandLine, std::chrono::milliseconds limit = 180s) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

inline fs::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = path;
    CoTaskMemFree(path);
    return out;
}

// A string value of the registry (the 64-bit view), or nullopt.
inline std::optional<std::string> registryText(HKEY hive, const wchar_t* key, const wchar_t* name) {
    wchar_t buf[2048];
    DWORD size = sizeof buf;
    if (RegGetValueW(hive, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return platform::fromWide(buf);
}
inline bool registryKeyExists(HKEY hive, const wchar_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(hive, key, 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// The top-level window of process `pid` with this class (and title).
inline HWND windowOf(DWORD pid, const wchar_t* className, const wchar_t* title = nullptr) {
    struct Search {
        DWORD pid;
        const wchar_t* className;
        const wchar_t* title;
        HWND found = nullptr;
    } search{pid, className, title};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t name[64] = {}, text[128] = {};
            GetClassNameW(w, name, 64);
            GetWindowTextW(w, text, 128);
            if (owner == s->pid && wcscmp(name, s->className) == 0 && (!s->title || wcscmp(text, s->title) == 0)) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// All text of a dialog's static controls (a message box's message).
inline std::string dialogText(HWND dialog) {
    std::string out;
    EnumChildWindows(
        dialog,
        [](HWND w, LPARAM p) -> BOOL {
            wchar_t name[16] = {}, text[1024] = {};
            GetClassNameW(w, name, 16);
            if (_wcsicmp(name, L"Static") == 0 && GetWindowTextW(w, text, 1024) > 0) {
                *reinterpret_cast<std::string*>(p) += platform::fromWide(text) + "\n";
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// The client's icon in Wine's notification area (a standalone tray window
// when no panel runs), or nullptr.
inline HWND wineTrayIcon() {
    HWND area = FindWindowW(L"__winex11_standalone_tray", nullptr);
    return area ? FindWindowExW(area, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
}

// A click on the icon as the mouse makes it; the shell tells the client.
inline void clickIcon(HWND icon, UINT down, UINT up) {
    PostMessageW(icon, down, down == WM_LBUTTONDOWN ? MK_LBUTTON : MK_RBUTTON, MAKELPARAM(4, 4));
    PostMessageW(icon, up, 0, MAKELPARAM(4, 4));
}

// A throwaway user with a copy of the demo site as the application root.
struct Home {
    test::TempDir dir;
    fs::path root = dir / "app";
    fs::path roaming = dir / "roaming";
    fs::path local = dir / "local";
    fs::path runtimeLog = dir / "runtime.log";

    Home() {
        const auto source = test::sourceDir() / "demo-site";
        fs::create_directories(root);
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            const auto relative = fs::relative(entry.path(), source);
            const std::string first = relative.begin()->string();
            if (first == "windowsapp" || first == "__pycache__") continue;
            if (entry.is_directory()) fs::create_directories(root / relative);
            else fs::copy_file(entry.path(), root / relative);
        }
        fs::create_directories(roaming);
        fs::create_directories(local);
    }
    std::string log() const { return test::readText(root / "windowsapp" / "morvia-windowsapp.log"); }
    std::string runtime() const { return test::readText(runtimeLog); }
    bool logHas(std::string_view text) const { return log().find(text) != std::string::npos; }
};

struct Client {
    std::shared_ptr<platform::Process> process;
    std::shared_future<std::string> exited; // "0" or the exit error

    DWORD pid() const { return static_cast<DWORD>(process->pid()); }
    // The outcome once the process has ended within `limit`; nullopt while
    // it runs.
    std::optional<std::string> exitWithin(std::chrono::milliseconds limit) const {
        if (exited.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return exited.get();
    }
};

class WindowsClient : public testing::Test {
protected:
    void SetUp() override {
        site = std::make_unique<test::DemoSite>(test::DemoSite::Scheme::https);
        port = std::to_string(site->port());
    }
    void TearDown() override {
        for (auto& c : clients) {
            if (c.process) c.process->terminate();
        }
        clients.clear(); // waits for each to end
    }

    // The client's environment: the stand-in runtime, hosted mode against
    // the demo site and, unless `userFolders`, throwaway per-user folders.
    std::vector<std::string> environment(bool withRuntime = true, bool userFolders = false) const {
        std::vector<std::string> env;
        for (const auto& e : platform::environmentEntries()) {
            const std::string name = e.substr(0, e.find('='));
            static const char* replaced[] = {"APPDATA", "LOCALAPPDATA", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                                             "MORVIA_WEBVIEW2_STANDIN_LOG", "PELLMAR_DESKTOP_LOCAL_SERVER",
                                             "MORVIA_PUBLIC_BASE_URL", "MORVIA_TENANT_BASE_DOMAIN"};
            bool skip = false;
            for (const char* r : replaced) {
                if (userFolders && (_stricmp(r, "APPDATA") == 0 || _stricmp(r, "LOCALAPPDATA") == 0)) continue;
                skip = skip || _stricmp(name.c_str(), r) == 0;
            }
            if (!skip) env.push_back(e);
        }
        if (!userFolders) {
            env.push_back("APPDATA=" + platform::pathToUtf8(home.roaming));
            env.push_back("LOCALAPPDATA=" + platform::pathToUtf8(home.local));
        }
        env.push_back("MORVIA_WEBVIEW2_STANDIN_LOG=" + platform::pathToUtf8(home.runtimeLog));
        if (withRuntime) env.push_back(std::string("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=Z:") + MORVIA_WEBVIEW2_STANDIN_DIR);
        // Hosted mode against the https demo site.
        env.push_back("PELLMAR_DESKTOP_LOCAL_SERVER=0");
        env.push_back("MORVIA_PUBLIC_BASE_URL=" + site->url());
        env.push_back(std::string("MORVIA_TENANT_BASE_DOMAIN=") + test::kTestBaseDomain + ":" + port);
        return env;
    }
    // The built client on the throwaway user's copy of the demo site.
    Client& start(std::vector<std::string> args = {}, bool withRuntime = true) {
        args.push_back(platform::pathToUtf8(home.root));
        return startProgram(platform::pathFromUtf8(std::string("Z:") + MORVIA_CLIENT_EXE), args,
                            environment(withRuntime));
    }
    Client& startProgram(const fs::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
        platform::ProcessOptions o;
        o.program = program;
        o.args = args;
        o.environment = env;
        auto started = platform::startProcess(o);
        if (!started) throw std::runtime_error(started.error().message());
        auto process = *started;
        clients.push_back({process, std::async(std::launch::async, [process] {
                                        auto st = process->wait();
                                        return st ? std::string("0") : st.error().message();
                                    }).share()});
        return clients.back();
    }
    HWND mainWindow(const Client& c) const { return windowOf(c.pid(), L"MorviaCommunityWindow", kTitle); }
    static bool shown(HWND w) { return w && IsWindowVisible(w); }

    // A popup menu of the client opened from its tray; picks the item
    // `downs` steps down with the keyboard.
    static bool pickFromTrayMenu(const Client& c, HWND icon, int downs) {
        clickIcon(icon, WM_RBUTTONDOWN, WM_RBUTTONUP);
        HWND menu = nullptr;
        if (!waitFor([&] { return (menu = windowOf(c.pid(), L"#32768")) && IsWindowVisible(menu); }, 10s)) {
            return false;
        }
        for (int i = 0; i < downs; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
        return waitFor([&] { return !IsWindowVisible(menu); }, 10s);
    }
    // A command to the stand-in runtime inside the client.
    static bool runtimeCommand(HWND window, const std::string& text) {
        HWND runtime = FindWindowExW(window, nullptr, L"MorviaStandinWebView", nullptr);
        if (!runtime) return false;
        COPYDATASTRUCT data{0x4D56, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
        return SendMessageW(runtime, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) == 1;
    }
    static bool lockIsFree() {
        auto lock = platform::acquireSingleInstanceLock();
        return lock && std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*lock);
    }

    std::unique_ptr<test::DemoSite> site;
    std::string port;
    Home home;
    std::deque<Client> clients; // references stay valid as clients are added
};

} // namespace morvia::e2e
