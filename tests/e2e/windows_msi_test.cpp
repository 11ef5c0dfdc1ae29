// The MSI under Wine's msiexec, as an administrator deploys it: silent,
// per machine, the policies given as properties; a newer MSI replacing it;
// its removal leaving nothing of its own; a repair that cannot change the
// policies; and its tables read as Windows Installer reads them.
#include "e2e/windows_client.h"

#include <msiquery.h>

#include "state/policies.h"

namespace morvia {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

const fs::path kMsi = platform::pathFromUtf8(std::string("Z:") + MORVIA_MSI);
const fs::path kNewerMsi = platform::pathFromUtf8(std::string("Z:") + MORVIA_NEWER_MSI);
constexpr wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Morvia\\Community";
constexpr wchar_t kMachineKey[] = L"SOFTWARE\\Morvia\\Community";

fs::path programFiles() { return knownFolder(FOLDERID_ProgramFiles); }

// The versions in the list of installed programs named "Morvia Community"
// whose entry the MSI made (a product code for its key).
std::vector<std::string> msiEntries() {
    std::vector<std::string> versions;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallRoot, 0, KEY_READ | KEY_WOW64_64KEY, &root) != ERROR_SUCCESS) {
        return versions;
    }
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (name[0] != L'{') continue;
        wchar_t value[256] = {};
        DWORD size = sizeof value;
        if (RegGetValueW(root, name, L"DisplayName", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS ||
            std::wstring(value) != L"Morvia Community") {
            continue;
        }
        size = sizeof value;
        if (RegGetValueW(root, name, L"DisplayVersion", RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
            versions.push_back(platform::fromWide(value));
        }
    }
    RegCloseKey(root);
    return versions;
}

bool keyExists(const wchar_t* key) { return registryKeyExists(HKEY_LOCAL_MACHINE, key); }

std::wstring msiexec(const std::wstring& action, const fs::path& msi, const std::wstring& properties = L"") {
    return L"msiexec " + action + L" \"" + msi.wstring() + L"\" /qn" + (properties.empty() ? L"" : L" " + properties);
}

// The rows of one query on an MSI's tables, each column as text, through
// Wine's msi.dll (loaded here: the test program links nothing more for it).
// Throws when the package or the query cannot be opened.
std::vector<std::vector<std::string>> msiRows(const fs::path& msi, const std::wstring& query, UINT columns) {
    HMODULE dll = LoadLibraryW(L"msi.dll");
    if (!dll) throw std::runtime_error("msi.dll cannot be loaded");
    const auto find = [dll](const char* name) {
        auto* f = reinterpret_cast<void*>(GetProcAddress(dll, name));
        if (!f) throw std::runtime_error(std::string("msi.dll lacks ") + name);
        return f;
    };
    const auto open = reinterpret_cast<UINT(WINAPI*)(LPCWSTR, LPCWSTR, MSIHANDLE*)>(find("MsiOpenDatabaseW"));
    const auto view = reinterpret_cast<UINT(WINAPI*)(MSIHANDLE, LPCWSTR, MSIHANDLE*)>(find("MsiDatabaseOpenViewW"));
    const auto execute = reinterpret_cast<UINT(WINAPI*)(MSIHANDLE, MSIHANDLE)>(find("MsiViewExecute"));
    const auto fetch = reinterpret_cast<UINT(WINAPI*)(MSIHANDLE, MSIHANDLE*)>(find("MsiViewFetch"));
    const auto text = reinterpret_cast<UINT(WINAPI*)(MSIHANDLE, UINT, LPWSTR, DWORD*)>(find("MsiRecordGetStringW"));
    const auto close = reinterpret_cast<UINT(WINAPI*)(MSIHANDLE)>(find("MsiCloseHandle"));
    MSIHANDLE db = 0, v = 0;
    // A null persist mode: read only (MSIDBOPEN_READONLY).
    if (open(msi.c_str(), nullptr, &db) != ERROR_SUCCESS) throw std::runtime_error("the MSI cannot be opened");
    if (view(db, query.c_str(), &v) != ERROR_SUCCESS || execute(v, 0) != ERROR_SUCCESS) {
        close(v);
        close(db);
        throw std::runtime_error("the query cannot be run: " + platform::fromWide(query));
    }
    std::vector<std::vector<std::string>> rows;
    MSIHANDLE record = 0;
    while (fetch(v, &record) == ERROR_SUCCESS) {
        std::vector<std::string> row;
        for (UINT i = 1; i <= columns; ++i) {
            wchar_t buf[1024] = {};
            DWORD size = 1024;
            row.push_back(text(record, i, buf, &size) == ERROR_SUCCESS ? platform::fromWide(buf) : "<unreadable>");
        }
        rows.push_back(std::move(row));
        close(record);
    }
    close(v);
    close(db);
    return rows;
}

struct WindowsMsi : testing::Test {
    fs::path folder = programFiles() / "Morvia Community";
    void TearDown() override {
        (void)runToEnd(msiexec(L"/x", kNewerMsi));
        (void)runToEnd(msiexec(L"/x", kMsi));
    }
};

TEST_F(WindowsMsi, InstallsPerMachineWithItsPoliciesUpgradesAndGoesWithoutATrace) {
    ASSERT_EQ(msiEntries(), std::vector<std::string>{}) << "a machine without it";
    ASSERT_EQ(runToEnd(msiexec(L"/i", kMsi,
                          L"SITEADDRESS=https://www.example.org COMMUNITY=club STARTATSIGNIN=0 AUTOUPDATE=0 "
                          L"PROXY=http://proxy.corp.example:3128")),
              0);
    for (const char* file : {"morvia-community.exe", "app.py", "static/app.js", "media/style2.png", "LICENSE.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
    }
    EXPECT_EQ(msiEntries(), std::vector<std::string>{MORVIA_VERSION});
    EXPECT_TRUE(keyExists(kMachineKey)) << "the machine's copy is named for the per-user setup and the client";
    // What the client reads of them: exactly the policies given.
    const PolicyReading reading = interpretPolicies(platform::readPolicySources());
    EXPECT_EQ(reading.policies, (Policies{.siteAddress = "https://www.example.org", .community = "club",
                                          .startAtSignIn = false, .autoUpdate = false,
                                          .proxy = "http://proxy.corp.example:3128"}));
    EXPECT_TRUE(reading.ignored.empty()) << reading.ignored.front();

    // The newer MSI replaces it: one entry, the newer version, the files
    // still there; given no UPDATEFEED, none is written.
    ASSERT_EQ(runToEnd(msiexec(L"/i", kNewerMsi, L"SITEADDRESS=https://www.example.org STARTATSIGNIN=1")), 0);
    EXPECT_EQ(msiEntries(), std::vector<std::string>{"1.0.1"});
    EXPECT_TRUE(fs::is_regular_file(folder / "morvia-community.exe"));
    EXPECT_EQ(interpretPolicies(platform::readPolicySources()).policies,
              (Policies{.siteAddress = "https://www.example.org", .startAtSignIn = true}));
    // An older one is refused and changes nothing.
    EXPECT_NE(runToEnd(msiexec(L"/i", kMsi)), 0);
    EXPECT_EQ(msiEntries(), std::vector<std::string>{"1.0.1"});

    ASSERT_EQ(runToEnd(msiexec(L"/x", kNewerMsi)), 0);
    EXPECT_EQ(msiEntries(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(keyExists(kPolicyKey)) << "its policies go with it";
    EXPECT_FALSE(keyExists(kMachineKey));
}

// A repair or a second run of the same MSI, as a standard user may start one
// on the per-machine product, writes no policy it is given, and blanks none
// its install wrote. (Wine's msiexec passes every property to the part that
// writes, as Windows does only from an administrator's install; the package
// itself must ignore them.)
TEST_F(WindowsMsi, ARepairChangesNoPolicy) {
    ASSERT_EQ(runToEnd(msiexec(L"/i", kMsi, L"SITEADDRESS=https://www.example.org COMMUNITY=club STARTATSIGNIN=0")), 0);
    const Policies installed{.siteAddress = "https://www.example.org", .community = "club", .startAtSignIn = false};
    ASSERT_EQ(interpretPolicies(platform::readPolicySources()).policies, installed);
    const std::wstring others =
        L"SITEADDRESS=https://other.example.net COMMUNITY=other STARTATSIGNIN=1 AUTOUPDATE=0 "
        L"UPDATEFEED=https://other.example.net/feed.json PROXY=http://other.example.net:3128";
    const struct {
        const char* name;
        std::wstring properties;
    } cases[] = {
        {"a repair with other values", L"REINSTALL=ALL REINSTALLMODE=vomus " + others},
        {"the same MSI again with other values", others},
        {"a repair with none", L"REINSTALL=ALL REINSTALLMODE=vomus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runToEnd(msiexec(L"/i", kMsi, c.properties)), 0);
        const PolicyReading reading = interpretPolicies(platform::readPolicySources());
        EXPECT_EQ(reading.policies, installed);
        EXPECT_TRUE(reading.ignored.empty()) << reading.ignored.front();
        EXPECT_EQ(msiEntries(), std::vector<std::string>{MORVIA_VERSION});
    }
    // The removal still takes what the install wrote.
    ASSERT_EQ(runToEnd(msiexec(L"/x", kMsi)), 0);
    EXPECT_FALSE(keyExists(kPolicyKey));
}

// What Windows Installer does with the package on real Windows, read from its
// tables: the policy properties are not among the ones a standard user's
// maintenance run may pass to the elevated part, and no custom action
// starts a program (the client must never run from the elevated
// installation): the only ones set a property, a folder or an error.
TEST(WindowsMsiTables, NoPolicyPassesToTheElevatedPartAndNothingIsStarted) {
    const auto secure =
        msiRows(kMsi, L"SELECT `Value` FROM `Property` WHERE `Property` = 'SecureCustomProperties'", 1);
    const std::string listed = secure.empty() ? "" : ";" + secure.front().front() + ";";
    for (const char* property : {"SITEADDRESS", "COMMUNITY", "STARTATSIGNIN", "AUTOUPDATE", "UPDATEFEED", "PROXY"}) {
        EXPECT_EQ(listed.find(std::string(";") + property + ";"), std::string::npos) << property << " in " << listed;
    }
    const auto actions = msiRows(kMsi, L"SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`", 4);
    for (const auto& row : actions) {
        const int type = std::stoi(row[1]) & 0x3F; // the kind, without its scheduling options
        EXPECT_TRUE(type == 19 || type == 35 || type == 51)
            << row[0] << " (type " << row[1] << ", " << row[2] << ", " << row[3] << ")";
    }
}

} // namespace
} // namespace morvia
