// The policies key as the client reads it under Wine: the machine's and the
// user's values, by type, and the machine's winning once interpreted.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/system/policy_store.h"
#include "state/policies.h"

namespace morvia {
namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Policies\\Morvia\\Community";

struct PolicyKey {
    HKEY hive;
    explicit PolicyKey(HKEY h) : hive(h) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(hive, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    ~PolicyKey() { RegDeleteKeyExW(hive, kKey, KEY_WOW64_64KEY, 0); }
    void text(const wchar_t* name, const std::wstring& value) const {
        EXPECT_EQ(RegSetKeyValueW(hive, kKey, name, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    void number(const wchar_t* name, DWORD value) const {
        EXPECT_EQ(RegSetKeyValueW(hive, kKey, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
    }
    void binary(const wchar_t* name) const {
        const BYTE data[2] = {1, 2};
        EXPECT_EQ(RegSetKeyValueW(hive, kKey, name, REG_BINARY, data, sizeof data), ERROR_SUCCESS);
    }
};

TEST(PolicyKeyWin, TheMachinesValuesComeFirstAndWin) {
    {
        auto nothing = platform::readPolicySources();
        ASSERT_EQ(nothing.size(), 2u);
        ASSERT_TRUE(nothing[0] && nothing[1]);
        EXPECT_TRUE(nothing[0]->entries.empty() && nothing[1]->entries.empty()) << "no key: no policies";
    }
    PolicyKey machine(HKEY_LOCAL_MACHINE), user(HKEY_CURRENT_USER);
    machine.text(L"Proxy", L"http://machine.corp.example:3128");
    machine.number(L"StartAtSignIn", 0);
    machine.binary(L"AutoUpdate");
    user.text(L"Proxy", L"http://user.example:8080");
    user.number(L"AutoUpdate", 0);
    user.text(L"Community", L"club");

    const auto sources = platform::readPolicySources();
    ASSERT_EQ(sources.size(), 2u);
    ASSERT_TRUE(sources[0]) << sources[0].error().message();
    EXPECT_EQ(sources[0]->where, "HKLM\\SOFTWARE\\Policies\\Morvia\\Community");
    ASSERT_TRUE(sources[1]) << sources[1].error().message();
    EXPECT_EQ(sources[1]->where, "HKCU\\SOFTWARE\\Policies\\Morvia\\Community");

    const PolicyReading reading = interpretPolicies(sources);
    EXPECT_EQ(reading.policies, (Policies{.community = "club", .startAtSignIn = false, .autoUpdate = false,
                                          .proxy = "http://machine.corp.example:3128"}));
    EXPECT_EQ(reading.ignored,
              (std::vector<std::string>{
                  "AutoUpdate in HKLM\\SOFTWARE\\Policies\\Morvia\\Community: 0 or 1 is expected, not registry type 3",
                  "Proxy in HKCU\\SOFTWARE\\Policies\\Morvia\\Community: HKLM\\SOFTWARE\\Policies\\Morvia\\Community "
                  "decides"}));
}

} // namespace
} // namespace morvia
