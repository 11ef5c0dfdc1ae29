// Updates end to end under Wine: version 1.0.0 of the client, installed by
// its setup for this user, finds the signed feed of 1.0.1 the demo site
// serves, downloads and checks it, offers "Restart to update" in the tray,
// ends, the setup runs silently into the same folder, and 1.0.1 starts with
// the same arguments. A tampered feed, a tampered setup and a download cut
// short leave 1.0.0 installed and running; a plain quit with an update
// waiting installs it for the next start.
//
// The same installed copy shows what the administrator's policies in the
// registry change: the site, start at sign-in, updates; a malformed one is
// named and changes nothing.
//
// The clients are the product's own sources built as 1.0.0 and 1.0.1 that
// trust the tests' key (tests/CMakeLists.txt, update_e2e); the feed is
// signed by scripts/sign-release.
#include "e2e/windows_client.h"

#include <tlhelp32.h>

namespace morvia {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

const fs::path kRoot = platform::pathFromUtf8(std::string("Z:") + MORVIA_UPDATE_E2E);
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MorviaCommunity";
const wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Morvia\\Community";
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string listedVersion() {
    return registryText(HKEY_CURRENT_USER, kUninstallKey, L"DisplayVersion").value_or("<none>");
}

// The processes running `exe` (by its file name and folder).
std::vector<DWORD> processesOf(const fs::path& exe) {
    std::vector<DWORD> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{sizeof entry};
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t path[MAX_PATH * 2];
        DWORD length = MAX_PATH * 2;
        if (QueryFullProcessImageNameW(process, 0, path, &length) && _wcsicmp(path, exe.c_str()) == 0) {
            out.push_back(entry.th32ProcessID);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return out;
}

class WindowsUpdate : public WindowsClient {
public:
    void SetUp() override {
        WindowsClient::SetUp();
        // The same site, serving the published update files.
        site = std::make_unique<test::DemoSite>(test::DemoSite::Scheme::https, published.path());
        port = std::to_string(site->port());
        RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
        ASSERT_EQ(runToEnd(L"\"" + (kRoot / "MorviaCommunitySetup-1.0.0.exe").wstring() + L"\" /S /D=" + folder.wstring()),
                  0);
        ASSERT_EQ(listedVersion(), "1.0.0");
        for (const char* file : {"windows-x64.json", "windows-x64.json.sig", "MorviaCommunitySetup-1.0.1.exe"}) {
            fs::copy_file(kRoot / "feed" / file, published / file);
        }
    }
    void TearDown() override {
        for (DWORD pid : processesOf(exe)) {
            if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(p, 1);
                WaitForSingleObject(p, 10000);
                CloseHandle(p);
            }
        }
        WindowsClient::TearDown();
        (void)runToEnd(L"\"" + (folder / "unins000.exe").wstring() + L"\" /S _?=" + folder.wstring());
        RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, kPolicyKey);
    }

    Client& startInstalled() { return startProgram(exe, {platform::pathToUtf8(home.root)}, environment()); }
    HWND trayIcon() {
        HWND icon = nullptr;
        waitFor([&] { return (icon = wineTrayIcon()) != nullptr; });
        return icon;
    }
    int count(std::string_view text) const {
        const std::string log = home.log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    fs::path updatesFolder() const { return home.local / "morvia" / "updates"; }
    std::string siteURL() const { return site->url(); }

    test::TempDir published;
    test::TempDir installs;
    fs::path folder = installs / "Morvia Community";
    fs::path exe = folder / "morvia-community.exe";
};

TEST_F(WindowsUpdate, RestartToUpdateInstallsTheNewVersionAndStartsIt) {
    Client& old = startInstalled();
    ASSERT_TRUE(waitFor([&] { return home.logHas("Morvia Community 1.0.0 starting"); })) << home.log();
    EXPECT_TRUE(waitFor([&] { return home.logHas("updates: on (" + site->url() + "/desktop/updates/windows-x64.json"); }))
        << home.log();
    ASSERT_TRUE(waitFor([&] { return home.logHas("update 1.0.1 downloaded and verified"); }, 60s)) << home.log();
    // Only the setup's /D= says where the copy is (its own record of the
    // folder is gone): a /D= it cannot read, such as a quoted one for this
    // folder with a space, would put 1.0.1 in its default folder instead.
    HKEY uninstall = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_SET_VALUE, &uninstall), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(uninstall, L"InstallLocation"), ERROR_SUCCESS);
    RegCloseKey(uninstall);
    HWND icon = trayIcon();
    ASSERT_TRUE(icon);
    // Show, Hide, Start at sign-in, Uninstall, Restart to update, Quit.
    ASSERT_TRUE(pickFromTrayMenu(old, icon, 5)) << "Restart to update";
    EXPECT_EQ(old.exitWithin(30s), "0") << home.log();
    ASSERT_TRUE(waitFor([&] { return home.logHas("Morvia Community 1.0.1 starting"); }, 90s)) << home.log();
    EXPECT_EQ(listedVersion(), "1.0.1");
    const auto location = registryText(HKEY_CURRENT_USER, kUninstallKey, L"InstallLocation");
    std::error_code ec;
    EXPECT_TRUE(location && fs::equivalent(platform::pathFromUtf8(*location), folder, ec))
        << "installed where it was, not in " << location.value_or("<none>");
    EXPECT_TRUE(home.logHas("update 1.0.1 handed over to the setup; starting again"));
    EXPECT_EQ(processesOf(exe).size(), 1u) << "the new version runs, once";
    // The same arguments: the same application root, so the same log.
    EXPECT_FALSE(fs::exists(updatesFolder() / "MorviaCommunitySetup-1.0.1.exe")) << "applied: the download goes";
}

bool runValueExists() {
    return RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"MorviaCommunity", RRF_RT_ANY, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

// The user's policies: the site address comes from the registry alone (the
// environment names none), start at sign-in and updates are forced off, and
// a proxy stored as a number is ignored with its reason.
TEST_F(WindowsUpdate, PoliciesInTheRegistryDecideWhatTheySay) {
    // Without policies the installed copy registers itself and updates.
    Client& first = startInstalled();
    ASSERT_TRUE(waitFor([&] { return home.logHas("updates: on ("); })) << home.log();
    EXPECT_TRUE(runValueExists());
    first.process->terminate();
    ASSERT_TRUE(first.exitWithin(20s));

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPolicyKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring address = platform::toWide(siteURL()).value();
    const DWORD off = 0, five = 5;
    RegSetValueExW(key, L"SiteAddress", 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                   static_cast<DWORD>((address.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"StartAtSignIn", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    RegSetValueExW(key, L"AutoUpdate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    RegSetValueExW(key, L"Proxy", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&five), sizeof five);
    RegCloseKey(key);

    std::vector<std::string> env;
    for (const auto& e : environment()) {
        if (!e.starts_with("MORVIA_PUBLIC_BASE_URL=") && !e.starts_with("MORVIA_TENANT_BASE_DOMAIN=")) env.push_back(e);
    }
    const size_t before = home.log().size();
    startProgram(exe, {platform::pathToUtf8(home.root)}, env);
    ASSERT_TRUE(waitFor([&] { return home.log().find("updates: off", before) != std::string::npos; })) << home.log();
    const std::string log = home.log().substr(before);
    const std::string where = "(HKCU\\SOFTWARE\\Policies\\Morvia\\Community)";
    for (const std::string& line :
         {"policy applied: SiteAddress = " + siteURL() + " " + where, "policy applied: StartAtSignIn = off " + where,
          "policy applied: AutoUpdate = off " + where,
          std::string("policy ignored: Proxy in HKCU\\SOFTWARE\\Policies\\Morvia\\Community: text is expected, "
                      "not a number"),
          "desktop upstream mode: hosted site (" + siteURL() + ")", std::string("startup registration removed"),
          std::string("updates: off (a policy turned them off)"), std::string("network proxy: the system's settings")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_FALSE(runValueExists()) << "start at sign-in is off";
}

// Whatever is wrong with what the site serves, 1.0.0 stays installed and
// runs, nothing is handed to a setup, and the log says why once.
TEST_F(WindowsUpdate, ATamperedFeedOrSetupOrACutDownloadChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(WindowsUpdate&)> spoil;
        const char* says;
    };
    const std::vector<Case> cases{
        {"tampered feed",
         [](WindowsUpdate& t) {
             std::string feed = test::readText(t.published / "windows-x64.json");
             feed.replace(feed.find("1.0.1"), 5, "1.0.2");
             test::writeText(t.published / "windows-x64.json", feed);
         },
         "update feed refused: its signature does not verify"},
        {"tampered setup",
         [](WindowsUpdate& t) {
             std::string setup = test::readText(t.published / "MorviaCommunitySetup-1.0.1.exe");
             setup[setup.size() / 2] ^= 0x5a;
             test::writeText(t.published / "MorviaCommunitySetup-1.0.1.exe", setup);
         },
         "update download refused: the setup's SHA-256 "},
        {"download cut short",
         [](WindowsUpdate& t) {
             auto r = net::httpSend({"POST", t.siteURL() + "/__demo/updates/cut",
                                     {{"Content-Type", "application/json"}}, "{\"after\": 200000}"},
                                    {});
             ASSERT_TRUE(r && r->status == 204);
         },
         "MorviaCommunitySetup-1.0.1.exe\": read " /* the cut download's error */},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(*this);
        const int before = count("Morvia Community 1.0.0 starting");
        Client& client = startInstalled();
        ASSERT_TRUE(waitFor([&] { return count("Morvia Community 1.0.0 starting") == before + 1; })) << home.log();
        ASSERT_TRUE(waitFor([&] { return home.logHas(c.says); }, 60s)) << home.log();
        EXPECT_EQ(count(c.says), 1) << "said once";
        HWND icon = trayIcon();
        ASSERT_TRUE(icon);
        std::this_thread::sleep_for(1s);
        // No "Restart to update": Quit is the fifth item.
        ASSERT_TRUE(pickFromTrayMenu(client, icon, 5)) << "Quit Morvia";
        EXPECT_EQ(client.exitWithin(30s), "0") << home.log();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(listedVersion(), "1.0.0");
        EXPECT_FALSE(home.logHas("handed over to the setup"));
        EXPECT_TRUE(processesOf(exe).empty()) << "nothing started it again";
        // Put right for the next case.
        for (const char* file : {"windows-x64.json", "windows-x64.json.sig", "MorviaCommunitySetup-1.0.1.exe"}) {
            fs::copy_file(kRoot / "feed" / file, published / file, fs::copy_options::overwrite_existing);
        }
    }
    EXPECT_TRUE(fs::exists(updatesFolder() / "MorviaCommunitySetup-1.0.1.exe.part")) << "the cut part stays to resume";
}

// Nothing restarts by itself: the user quits with an update waiting, and it
// is installed for the next start, which the user makes.
TEST_F(WindowsUpdate, AQuitWithAnUpdateWaitingInstallsItForTheNextStart) {
    Client& client = startInstalled();
    ASSERT_TRUE(waitFor([&] { return home.logHas("update 1.0.1 downloaded and verified"); }, 60s)) << home.log();
    HWND icon = trayIcon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(pickFromTrayMenu(client, icon, 6)) << "Quit Morvia";
    EXPECT_EQ(client.exitWithin(30s), "0") << home.log();
    EXPECT_TRUE(home.logHas("update 1.0.1 handed over to the setup\n"));
    ASSERT_TRUE(waitFor([] { return listedVersion() == "1.0.1"; }, 90s));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(processesOf(exe).empty()) << "not started by the update";
    EXPECT_FALSE(home.logHas("Morvia Community 1.0.1 starting"));
}

} // namespace
} // namespace morvia
