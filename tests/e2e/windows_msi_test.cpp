// The MSI under Wine's msiexec, as an administrator deploys it: silent,
// per machine, the policies given as properties; a newer MSI replacing it;
// its removal leaving nothing of its own.
#include "e2e/windows_client.h"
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

} // namespace
} // namespace morvia
