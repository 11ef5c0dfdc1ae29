/*
 * Checks how links and folders are handed to the Windows shell. Each test that opens something
 * swaps a recording function into the shell32 table, calls the platform function, and puts the
 * former table back before it compares the recorded calls.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/system/external.h"
#include "platform/win/shell32_win.h"

namespace morvia {
namespace {

// Addresses leave through ShellExecuteW with the "open" verb and nothing else.
TEST(ExternalLinks, GoThroughShellExecute) {
    // Static, because the table takes a plain function pointer and the lambda therefore cannot
    // capture. Statics outlive one run of the test, hence the clear() below.
    static std::vector<std::wstring> opened;
    static INT_PTR answer = 42;
    opened.clear();
    auto previous = platform::shell32::swapTable(
        {nullptr, [](HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT) -> HINSTANCE {
             // Parameters and directory leave a marker when they are set, so an expected entry
             // without markers also shows that both were null.
             opened.push_back(std::wstring(verb ? verb : L"<null>") + L" " + file + (parameters ? L" <params>" : L"") +
                              (directory ? L" <dir>" : L""));
             return reinterpret_cast<HINSTANCE>(answer);
         }});
    EXPECT_TRUE(platform::openExternally("https://example.com/guide?token=abc"));
    EXPECT_TRUE(platform::openExternally("mailto:help@example.com"));
    // ShellExecuteW reports success with a value above 32: the 42 used so far passes, 2 is an
    // error.
    answer = 2; // SE_ERR_FNF
    auto failed = platform::openExternally("https://example.com/");
    // Restored before the assertion, which may leave the test early.
    platform::shell32::swapTable(previous);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("ShellExecuteW failed with 2"), std::string::npos);
    // The refused call is recorded too, so three entries are expected, in call order.
    EXPECT_EQ(opened, (std::vector<std::wstring>{L"open https://example.com/guide?token=abc",
                                                 L"open mailto:help@example.com", L"open https://example.com/"}));
}

// The Downloads known folder, and a folder (never a file) opened in Explorer.
TEST(ExternalLinks, DownloadsFolderAndShowingAFolder) {
    auto downloads = platform::downloadsFolder();
    ASSERT_TRUE(downloads) << downloads.error().message();
    EXPECT_TRUE(downloads->is_absolute());
    EXPECT_EQ(downloads->filename(), "Downloads");

    static std::vector<std::wstring> shown;
    shown.clear();
    auto previous = platform::shell32::swapTable(
        {nullptr, [](HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR, INT) -> HINSTANCE {
             shown.push_back(std::wstring(verb ? verb : L"<null>") + L" " + file + (parameters ? L" <params>" : L""));
             return reinterpret_cast<HINSTANCE>(42);
         }});
    EXPECT_TRUE(platform::showFolder(*downloads));
    platform::shell32::swapTable(previous);
    EXPECT_EQ(shown, std::vector<std::wstring>{L"explore " + downloads->wstring()});
}

} // namespace
} // namespace morvia
