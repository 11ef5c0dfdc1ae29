// The Windows setup under Wine, run as a user runs it: silently into a
// per-user folder, over an older copy, over a running client and into a
// folder that is not ours; its uninstaller by both silent spellings; and the
// tray's "Uninstall Morvia" handing over to the installed uninstaller. The
// per-machine mode: its folder's access list, its finish page and where its
// elevated uninstaller runs from.
#include "e2e/windows_client.h"

#include <tlhelp32.h>

namespace morvia {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MorviaCommunity";
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kMachineKey[] = L"SOFTWARE\\Morvia\\Community";

std::optional<std::string> userValue(const wchar_t* key, const wchar_t* name) {
    return registryText(HKEY_CURRENT_USER, key, name);
}
std::optional<std::string> machineValue(const wchar_t* key, const wchar_t* name) {
    return registryText(HKEY_LOCAL_MACHINE, key, name);
}
bool userKeyExists(const wchar_t* key) { return registryKeyExists(HKEY_CURRENT_USER, key); }
int run(const std::wstring& commandLine) { return runToEnd(commandLine, 120s); }

std::wstring quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

std::string productVersionOf(const fs::path& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    std::vector<char> data(size);
    if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return "<none>";
    wchar_t* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void**>(&text),
                        &length)) {
        return "<none>";
    }
    return platform::fromWide(std::wstring(text, length ? length - 1 : 0));
}

struct RunningProgram {
    DWORD pid = 0;
    DWORD parent = 0;
    fs::path image; // empty when it cannot be read
};

// The running processes whose file is named `name` (case-insensitive), or
// all of them for an empty name.
std::vector<RunningProgram> runningPrograms(const std::wstring& name = L"") {
    std::vector<RunningProgram> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (!name.empty() && _wcsicmp(fs::path(entry.szExeFile).filename().c_str(), name.c_str()) != 0) continue;
        RunningProgram p{entry.th32ProcessID, entry.th32ParentProcessID, {}};
        if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid)) {
            wchar_t buf[MAX_PATH * 2];
            DWORD size = MAX_PATH * 2;
            if (QueryFullProcessImageNameW(h, 0, buf, &size)) p.image = std::wstring(buf, size);
            CloseHandle(h);
        }
        found.push_back(p);
    }
    CloseHandle(snapshot);
    return found;
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

const fs::path kSetup = platform::pathFromUtf8(std::string("Z:") + MORVIA_SETUP_EXE);
const fs::path kOlderSetup = platform::pathFromUtf8(std::string("Z:") + MORVIA_OLDER_SETUP_EXE);

// The per-user places the setup and the client use, cleaned before and
// after each test, so a failed run leaves nothing for the next one.
class WindowsSetup : public WindowsClient {
protected:
    void SetUp() override {
        WindowsClient::SetUp();
        ASSERT_FALSE(roaming.empty());
        ASSERT_FALSE(local.empty());
        clean();
    }
    void TearDown() override {
        WindowsClient::TearDown();
        clean();
    }
    void clean() {
        std::error_code ec;
        for (const auto& dir : {installDir, defaultDir, roaming / "morvia", local / "morvia"}) fs::remove_all(dir, ec);
        fs::remove(shortcut, ec);
        RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineKey);
        fs::remove(commonShortcut, ec);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"MorviaCommunity");
    }
    int install(const fs::path& setup, const fs::path& dir) {
        return run(quoted(setup) + L" /S /D=" + dir.wstring()); // /D= is last and unquoted
    }
    // What the client and its web view leave for this user, and a file that
    // is not theirs.
    void seedUserData() {
        test::writeText(roaming / "morvia" / "chat.settings", "{\"selectedTenantSlug\":\"alpha\"}");
        test::writeText(roaming / "morvia" / "credentials.abc.bin", "protected");
        test::writeText(roaming / "morvia" / "proxy-sign-in.bin", "protected");
        test::writeText(roaming / "morvia" / "update-feed-published.txt", "2027-01-04T00:00:00Z");
        test::writeText(roaming / "morvia" / "notes.txt", "mine");
        test::writeText(local / "morvia" / "WebView2" / "EBWebView" / "Default" / "Cookies", "cookies");
        const std::wstring value = quoted(installDir / "morvia-community.exe") + L" --hidden";
        RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"MorviaCommunity", REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    // Everything of ours is gone (polled: the uninstaller hands over to a
    // copy of itself and returns before the removal) and the other file stays.
    void expectUninstalled(const fs::path& dir) {
        // The list entry goes last.
        EXPECT_TRUE(waitFor([&] { return !userKeyExists(kUninstallKey); }, 60s)) << "the list entry is removed";
        std::string left;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            left += " " + platform::pathToUtf8(fs::relative(it->path(), dir));
        }
        EXPECT_FALSE(fs::exists(dir)) << "the install folder is removed; left:" << left;
        EXPECT_FALSE(fs::exists(shortcut));
        EXPECT_FALSE(userValue(kRunKey, L"MorviaCommunity"));
        EXPECT_FALSE(fs::exists(roaming / "morvia" / "chat.settings"));
        EXPECT_FALSE(fs::exists(roaming / "morvia" / "credentials.abc.bin"));
        EXPECT_FALSE(fs::exists(roaming / "morvia" / "proxy-sign-in.bin")) << "the saved proxy password goes too";
        EXPECT_FALSE(fs::exists(roaming / "morvia" / "update-feed-published.txt"));
        EXPECT_FALSE(fs::exists(local / "morvia" / "WebView2"));
        EXPECT_EQ(test::readText(roaming / "morvia" / "notes.txt"), "mine");
    }

    fs::path roaming = knownFolder(FOLDERID_RoamingAppData);
    fs::path local = knownFolder(FOLDERID_LocalAppData);
    fs::path shortcut = knownFolder(FOLDERID_Programs) / "Morvia Community.lnk";
    fs::path commonShortcut = knownFolder(FOLDERID_CommonPrograms) / "Morvia Community.lnk";
    fs::path defaultDir = local / "Programs" / "Morvia Community";
    test::TempDir temp;
    fs::path installDir = temp / "Programs 100% & Co" / "Morvia Community";
};

TEST_F(WindowsSetup, InstallsForThisUserAndItsUninstallerRemovesIt) {
    EXPECT_EQ(productVersionOf(kSetup), MORVIA_VERSION) << "the setup carries the project's version";
    for (const std::wstring args : {L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART", L"/S"}) {
        SCOPED_TRACE(platform::fromWide(args));
        ASSERT_EQ(install(kSetup, installDir), 0);
        for (const char* file : {"morvia-community.exe", "unins000.exe", "app.py", "static/app.js",
                                 "media/style2.png", "LICENSE.txt"}) {
            EXPECT_TRUE(fs::is_regular_file(installDir / file)) << file;
        }
        EXPECT_TRUE(fs::is_regular_file(shortcut));
        const std::string dir = platform::pathToUtf8(installDir);
        const std::vector<std::pair<const wchar_t*, std::string>> values = {
            {L"DisplayName", "Morvia Community"},
            {L"DisplayIcon", "\"" + dir + "\\morvia-community.exe\",0"},
            {L"Publisher", "Morvia"},
            {L"DisplayVersion", MORVIA_VERSION},
            {L"InstallLocation", dir},
            {L"UninstallString", "\"" + dir + "\\unins000.exe\""},
            {L"QuietUninstallString", "\"" + dir + "\\unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART"}};
        for (const auto& [name, expected] : values) {
            EXPECT_EQ(userValue(kUninstallKey, name).value_or("<missing>"), expected) << platform::fromWide(name);
        }

        seedUserData();
        ASSERT_EQ(run(quoted(installDir / "unins000.exe") + L" " + args), 0);
        expectUninstalled(installDir);
        fs::remove_all(roaming / "morvia");
    }
}

// /ALLUSERS installs for the machine: the list entry and the machine key
// under HKLM, the shortcut in every user's Start menu; its uninstaller
// removes that and leaves the users' own data. The two modes refuse to
// overlap, and a refusal changes nothing.
TEST_F(WindowsSetup, PerMachineModeAndTheModesNeverOverlap) {
    const fs::path machineDir = temp / "Program Files" / "Morvia Community";
    ASSERT_EQ(run(quoted(kSetup) + L" /ALLUSERS /S /D=" + machineDir.wstring()), 0);
    const std::string dir = platform::pathToUtf8(machineDir);
    EXPECT_TRUE(fs::is_regular_file(machineDir / "morvia-community.exe"));
    EXPECT_EQ(machineValue(kUninstallKey, L"InstallLocation"), dir);
    EXPECT_EQ(machineValue(kUninstallKey, L"DisplayVersion"), MORVIA_VERSION);
    EXPECT_EQ(machineValue(kMachineKey, L"InstallLocation"), dir);
    EXPECT_EQ(machineValue(kMachineKey, L"InstalledBy"), "setup");
    // Started in place (_?=, last), as NSIS names it.
    EXPECT_EQ(machineValue(kUninstallKey, L"UninstallString"), "\"" + dir + "\\unins000.exe\" _?=" + dir);
    EXPECT_EQ(machineValue(kUninstallKey, L"QuietUninstallString"),
              "\"" + dir + "\\unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART _?=" + dir);
    EXPECT_FALSE(userKeyExists(kUninstallKey)) << "nothing for the user alone";
    EXPECT_TRUE(fs::is_regular_file(commonShortcut));
    EXPECT_FALSE(fs::exists(shortcut));

    // A per-user setup on this machine says so and changes nothing.
    EXPECT_EQ(install(kSetup, installDir), 2);
    EXPECT_FALSE(fs::exists(installDir));
    EXPECT_FALSE(userKeyExists(kUninstallKey));

    seedUserData();
    ASSERT_EQ(run(quoted(machineDir / "unins000.exe") + L" /S"), 0);
    EXPECT_TRUE(waitFor([&] { return !machineValue(kUninstallKey, L"InstallLocation"); }, 60s));
    EXPECT_FALSE(machineValue(kMachineKey, L"InstallLocation"));
    EXPECT_FALSE(fs::exists(machineDir));
    EXPECT_FALSE(fs::exists(commonShortcut));
    EXPECT_TRUE(fs::exists(roaming / "morvia" / "chat.settings")) << "each user's own data stays";

    // And the other way round: a per-user copy keeps the machine's setup out.
    ASSERT_EQ(install(kSetup, installDir), 0);
    EXPECT_EQ(run(quoted(kSetup) + L" /ALLUSERS /S /D=" + machineDir.wstring()), 2);
    EXPECT_FALSE(fs::exists(machineDir));
    EXPECT_FALSE(machineValue(kUninstallKey, L"InstallLocation"));
}

// The per-machine uninstaller, started as its list entry says, works
// elevated only from folders that only administrators and the system can
// write: in place, and from there through a copy in a folder it makes for
// that under the Windows folder (a running program cannot remove itself);
// never from a user's %TEMP%, where NSIS would copy it. Wine runs it
// elevated already and keeps no access lists of its own (it maps them to
// Unix modes); the standard user's elevation prompt and the folders' lists
// are on the checklist (docs/windows-smoke.md).
TEST_F(WindowsSetup, TheElevatedPerMachineUninstallerRunsFromAdministratorsFolders) {
    const fs::path machineDir = temp / "Program Files" / "Morvia Community";
    ASSERT_EQ(run(quoted(kSetup) + L" /ALLUSERS /S /D=" + machineDir.wstring()), 0);

    const auto quiet = machineValue(kUninstallKey, L"QuietUninstallString");
    ASSERT_TRUE(quiet);
    std::wstring line = platform::toWide(*quiet).value_or(L"");
    const size_t inPlace = line.find(L" _?=");
    ASSERT_NE(inPlace, std::wstring::npos) << *quiet;
    line.insert(inPlace, L" /WAITFORCLIENT=60");
    seedUserData();
    std::vector<RunningProgram> uninstallers;
    {
        // A running client keeps the uninstaller waiting where it can be seen.
        auto lock = platform::acquireSingleInstanceLock();
        ASSERT_TRUE(lock && std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*lock));
        EXPECT_EQ(run(line), 0) << "the installed uninstaller hands over and ends";
        EXPECT_TRUE(waitFor([&] {
            uninstallers = runningPrograms(L"unins000.exe");
            return uninstallers.size() == 1;
        })) << uninstallers.size() << " uninstallers";
    }
    const fs::path windowsTemp = knownFolder(FOLDERID_Windows) / "Temp";
    const fs::path userTemp = fs::temp_directory_path();
    for (const auto& u : uninstallers) {
        const std::string where = platform::pathToUtf8(u.image);
        EXPECT_TRUE(sameFile(u.image.parent_path().parent_path(), windowsTemp)) << where;
        EXPECT_FALSE(sameFile(u.image.parent_path().parent_path(), userTemp)) << where;
        EXPECT_EQ(u.image.parent_path().filename().string().rfind("morvia-uninstall-", 0), 0u) << where;
    }
    // That copy removes the whole copy, the installed uninstaller included.
    EXPECT_TRUE(waitFor([&] { return !machineValue(kUninstallKey, L"InstallLocation"); }, 60s));
    EXPECT_TRUE(waitFor([&] { return !fs::exists(machineDir); }, 10s)) << [&] {
        std::string left;
        for (const auto& name : test::namesIn(machineDir)) left += " " + name;
        return "left:" + left;
    }();
    EXPECT_FALSE(fs::exists(commonShortcut));
    EXPECT_TRUE(fs::exists(roaming / "morvia" / "chat.settings")) << "each user's own data stays";
}

// The interactive per-machine setup runs elevated: its finish page's
// "Start Morvia Community" must not start the client from there. Without a
// desktop shell of the setup's own account (Wine's desktop names none) the
// box is not offered and nothing starts; with one (this test's window
// stands in for it) the shell starts the client, through explorer.exe, not
// the setup. A standard user's setup elevated with an administrator's
// credentials is on the checklist.
TEST_F(WindowsSetup, ThePerMachineFinishPageLeavesStartingTheClientToTheShell) {
    const fs::path machineDir = temp / "Program Files" / "Morvia Community";
    const fs::path client = machineDir / "morvia-community.exe";
    // Runs the interactive setup to its end with each page's default button;
    // whether the finish page offered the box, and the setup's process id.
    const auto runSetup = [&](bool& offered) -> DWORD {
        // The client's environment (the stand-in runtime, the demo site) for
        // what the setup starts; /D= last and unquoted.
        std::wstring block;
        for (const auto& e : environment(true, /*userFolders=*/true)) block += platform::toWide(e).value_or(L"") + L'\0';
        block += L'\0';
        std::wstring line = quoted(kSetup) + L" /ALLUSERS /D=" + machineDir.wstring();
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                            nullptr, &si, &pi)) {
            ADD_FAILURE() << "the setup cannot start";
            return 0;
        }
        CloseHandle(pi.hThread);
        const DWORD pid = pi.dwProcessId;
        offered = false;
        bool finished = false;
        waitFor([&] {
            HWND w = windowOf(pid, L"#32770");
            HWND next = w ? GetDlgItem(w, IDOK) : nullptr;
            if (!next || !IsWindowEnabled(next)) return false;
            wchar_t label[64] = {};
            GetWindowTextW(next, label, 64);
            const std::wstring text = label;
            if (text.find(L"Finish") != std::wstring::npos) {
                // The button says "Finish" while the page before may still
                // be there: the finish page is the one holding the box (shown
                // or hidden), set up before it is shown.
                HWND box = nullptr;
                for (HWND page = FindWindowExW(w, nullptr, L"#32770", nullptr); page && !box;
                     page = FindWindowExW(w, page, L"#32770", nullptr)) {
                    if (IsWindowVisible(page)) box = FindWindowExW(page, nullptr, L"Button", L"Start Morvia Community");
                }
                if (!box) return false;
                std::this_thread::sleep_for(500ms);
                offered = IsWindowVisible(box) && SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
                finished = true;
            } else if (text.find(L"Agree") == std::wstring::npos && text.find(L"Install") == std::wstring::npos) {
                return false; // the files are being installed
            }
            PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(next));
            std::this_thread::sleep_for(300ms);
            return finished;
        }, 90s);
        EXPECT_TRUE(finished) << "the finish page was not reached";
        if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        EXPECT_EQ(code, 0u) << "the setup's exit code";
        return pid;
    };
    const auto clientsRunning = [&] {
        std::vector<RunningProgram> found;
        for (const auto& p : runningPrograms(L"morvia-community.exe")) {
            if (sameFile(p.image, client)) found.push_back(p);
        }
        return found;
    };
    const auto endClients = [&] {
        for (const auto& p : clientsRunning()) {
            if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid)) {
                TerminateProcess(h, 1);
                WaitForSingleObject(h, 10000);
                CloseHandle(h);
            }
        }
    };

    {
        SCOPED_TRACE("no desktop shell of this account");
        bool offered = true;
        runSetup(offered);
        EXPECT_FALSE(offered) << "the box is not offered";
        EXPECT_FALSE(waitFor([&] { return !clientsRunning().empty(); }, 5s)) << "nothing starts the client";
        endClients();
    }
    {
        SCOPED_TRACE("this account's desktop shell");
        const auto setShellWindow = reinterpret_cast<BOOL(WINAPI*)(HWND)>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
        ASSERT_TRUE(setShellWindow);
        HWND shell = CreateWindowExW(0, L"Static", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(shell);
        ASSERT_TRUE(setShellWindow(shell)) << "Wine took no shell window";
        bool offered = false;
        const DWORD setupPid = runSetup(offered);
        EXPECT_TRUE(offered) << "the box is offered, ticked";
        std::vector<RunningProgram> started;
        EXPECT_TRUE(waitFor([&] { return !(started = clientsRunning()).empty(); }, 30s)) << "the shell starts it";
        for (const auto& p : started) {
            EXPECT_NE(p.parent, setupPid) << "not started by the elevated setup";
            // What started it, while it is still there (explorer.exe ends
            // once it has handed the program on).
            for (const auto& parent : runningPrograms()) {
                if (parent.pid == p.parent) {
                    EXPECT_EQ(_wcsicmp(parent.image.filename().c_str(), L"explorer.exe"), 0)
                        << platform::pathToUtf8(parent.image);
                }
            }
        }
        endClients();
        DestroyWindow(shell);
    }
}

TEST_F(WindowsSetup, AnUpgradeKeepsSettingsCredentialsAndTheLog) {
    ASSERT_EQ(install(kOlderSetup, installDir), 0);
    ASSERT_EQ(userValue(kUninstallKey, L"DisplayVersion"), "0.9.0");
    seedUserData();
    test::writeText(installDir / "windowsapp" / "morvia-windowsapp.log", "[earlier] line\n");
    const std::string settings = test::readText(roaming / "morvia" / "chat.settings");

    // No folder given: the setup finds the installed copy by its list entry.
    ASSERT_EQ(run(quoted(kSetup) + L" /S"), 0);
    EXPECT_EQ(userValue(kUninstallKey, L"DisplayVersion"), MORVIA_VERSION);
    EXPECT_EQ(userValue(kUninstallKey, L"InstallLocation"), platform::pathToUtf8(installDir));
    EXPECT_FALSE(fs::exists(defaultDir));
    EXPECT_TRUE(fs::is_regular_file(installDir / "morvia-community.exe"));
    EXPECT_TRUE(fs::is_regular_file(installDir / "unins000.exe"));
    EXPECT_EQ(test::readText(installDir / "windowsapp" / "morvia-windowsapp.log"), "[earlier] line\n");
    EXPECT_EQ(test::readText(roaming / "morvia" / "chat.settings"), settings);
    EXPECT_EQ(test::readText(roaming / "morvia" / "credentials.abc.bin"), "protected");
    for (const char* leftover : {".new", ".old"}) {
        EXPECT_FALSE(fs::exists(installDir.string() + leftover)) << "the swap leaves no " << leftover << " folder";
    }
}

// A running client (here: this test holding its single-instance mutex)
// stops both the setup and the uninstaller, and nothing changes.
TEST_F(WindowsSetup, ARunningClientStopsSetupAndUninstaller) {
    ASSERT_EQ(install(kOlderSetup, installDir), 0);
    {
        auto lock = platform::acquireSingleInstanceLock();
        ASSERT_TRUE(lock && std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*lock));
        EXPECT_EQ(install(kSetup, installDir), 3);
        EXPECT_EQ(userValue(kUninstallKey, L"DisplayVersion"), "0.9.0");
        EXPECT_FALSE(fs::exists(installDir.string() + ".new"));
        // _?= runs the uninstaller in place, so its exit code is its own.
        EXPECT_EQ(run(quoted(installDir / "unins000.exe") + L" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART _?=" +
                      installDir.wstring()),
                  3);
        EXPECT_TRUE(fs::is_regular_file(installDir / "morvia-community.exe"));
        EXPECT_TRUE(userKeyExists(kUninstallKey));
    }
    EXPECT_EQ(install(kSetup, installDir), 0) << "once the client has quit";
    EXPECT_EQ(userValue(kUninstallKey, L"DisplayVersion"), MORVIA_VERSION);
}

// Run by hand, the uninstaller asks first, and No changes nothing.
TEST_F(WindowsSetup, TheInteractiveUninstallerAsksFirst) {
    ASSERT_EQ(install(kSetup, installDir), 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = quoted(installDir / "unins000.exe") + L" _?=" + installDir.wstring();
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    HWND box = nullptr;
    EXPECT_TRUE(waitFor([&] {
        box = windowOf(pi.dwProcessId, L"#32770");
        return box && dialogText(box).find("Remove Morvia Community from this Windows account?") != std::string::npos;
    })) << (box ? dialogText(box) : "no dialog");
    if (box) PostMessageW(box, WM_COMMAND, IDNO, 0);
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 1u) << "cancelled by the user";
    EXPECT_TRUE(fs::is_regular_file(installDir / "morvia-community.exe"));
    EXPECT_TRUE(userKeyExists(kUninstallKey));
}

TEST_F(WindowsSetup, AFolderHoldingOtherFilesIsRefused) {
    test::writeText(installDir / "mine.txt", "mine");
    EXPECT_EQ(install(kSetup, installDir), 2);
    EXPECT_EQ(test::readText(installDir / "mine.txt"), "mine");
    EXPECT_FALSE(fs::exists(installDir / "morvia-community.exe"));
    EXPECT_FALSE(userKeyExists(kUninstallKey));
}

// The setup replaces or removes only folders it made: a folder holding a
// copy of the client among other files is refused; a ".new" or ".old"
// folder beside the target that it did not make stops it, untouched, while
// the leftover of its own interrupted run goes; and its uninstaller leaves
// files that are not its own.
TEST_F(WindowsSetup, OnlyFoldersTheSetupMadeAreReplacedOrRemoved) {
    test::writeText(installDir / "morvia-community.exe", "a copy");
    test::writeText(installDir / "mine.txt", "mine");
    EXPECT_EQ(install(kSetup, installDir), 2);
    EXPECT_EQ(test::namesIn(installDir), (std::set<std::string>{"mine.txt", "morvia-community.exe"}));
    EXPECT_TRUE(test::readText(installDir / "morvia-community.exe") == "a copy") << "the copy is left as it was";
    EXPECT_FALSE(userKeyExists(kUninstallKey));
    fs::remove_all(installDir);

    for (const wchar_t* suffix : {L".new", L".old"}) {
        SCOPED_TRACE(platform::fromWide(suffix));
        const fs::path beside = installDir.wstring() + suffix;
        // Only names the setup uses, but not made by it.
        test::writeText(beside / "app.py", "mine");
        EXPECT_EQ(install(kSetup, installDir), 2);
        EXPECT_EQ(test::namesIn(beside), std::set<std::string>{"app.py"});
        EXPECT_EQ(test::readText(beside / "app.py"), "mine");
        EXPECT_FALSE(fs::exists(installDir / "morvia-community.exe"));
        // What an interrupted run of the setup leaves: its mark and part of a copy.
        test::writeText(beside / "morvia-setup.txt", "Made by the Morvia Community setup.\r\n");
        EXPECT_EQ(install(kSetup, installDir), 0);
        EXPECT_FALSE(fs::exists(beside)) << "the leftover is removed";
        ASSERT_TRUE(fs::is_regular_file(installDir / "morvia-community.exe"));
        ASSERT_EQ(run(quoted(installDir / "unins000.exe") + L" /S _?=" + installDir.wstring()), 0);
    }

    ASSERT_EQ(install(kSetup, installDir), 0);
    test::writeText(installDir / "mine.txt", "mine");
    test::writeText(installDir / "static" / "mine.css", "mine");
    // Not in place: the uninstaller hands over to a copy of itself, which
    // can remove it, and returns before the removal.
    ASSERT_EQ(run(quoted(installDir / "unins000.exe") + L" /S"), 0);
    ASSERT_TRUE(waitFor([&] { return !userKeyExists(kUninstallKey); }, 60s)) << "the list entry is removed";
    EXPECT_EQ(test::namesIn(installDir), std::set<std::string>{"mine.txt"})
        << "the uninstaller removes its own files and folders only";
}

// The installed client in the default folder, on this user's real folders:
// the tray's Uninstall, Yes, and the client ends while its script runs the
// installed uninstaller, which removes the copy.
TEST_F(WindowsSetup, TheTrayHandsOverToTheInstalledUninstaller) {
    ASSERT_EQ(run(quoted(kSetup) + L" /S"), 0);
    ASSERT_TRUE(fs::is_regular_file(defaultDir / "unins000.exe"));
    seedUserData();

    Client& c = startProgram(defaultDir / "morvia-community.exe", {}, environment(true, /*userFolders=*/true));
    const auto log = [&] { return test::readText(defaultDir / "windowsapp" / "morvia-windowsapp.log"); };
    ASSERT_TRUE(waitFor([&] { return shown(mainWindow(c)); })) << log();
    ASSERT_TRUE(waitFor([&] { return windowOf(c.pid(), L"MorviaCommunityTray") != nullptr; })) << log();
    HWND icon = nullptr;
    ASSERT_TRUE(waitFor([&] { return (icon = wineTrayIcon()) != nullptr; })) << log();
    // The installed client registers itself for sign-in; "Start at sign-in"
    // turns that off and on again.
    const std::string runValue = "\"" + platform::pathToUtf8(defaultDir / "morvia-community.exe") + "\" --hidden \"" +
                                 platform::pathToUtf8(defaultDir) + "\"";
    EXPECT_EQ(userValue(kRunKey, L"MorviaCommunity"), runValue);
    ASSERT_TRUE(pickFromTrayMenu(c, icon, 3)) << "Start at sign-in";
    EXPECT_TRUE(waitFor([&] { return !userValue(kRunKey, L"MorviaCommunity"); })) << log();
    ASSERT_TRUE(pickFromTrayMenu(c, icon, 3)) << "Start at sign-in";
    EXPECT_TRUE(waitFor([&] { return userValue(kRunKey, L"MorviaCommunity") == runValue; })) << log();

    ASSERT_TRUE(pickFromTrayMenu(c, icon, 4)) << "Uninstall Morvia\n" << log();
    HWND box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = windowOf(c.pid(), L"#32770", L"Uninstall Morvia")) != nullptr; }));
    EXPECT_NE(dialogText(box).find("Uninstall Morvia Community from this Windows account?"), std::string::npos);
    PostMessageW(box, WM_COMMAND, IDYES, 0);
    EXPECT_TRUE(c.exitWithin(30s).has_value()) << "the client ends";
    expectUninstalled(defaultDir);
}

} // namespace
} // namespace morvia
