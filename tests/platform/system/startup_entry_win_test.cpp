#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/system/startup_entry.h"
#include "platform/win/win_text.h"

namespace morvia {
namespace {

// Windows reads the Run value back with the C runtime's rules: every root
// must come back whole, also one that ends in a backslash.
TEST(StartupEntryForm, TheRootParsesBack) {
    auto entries = platform::openStartupEntries(platform::StartupAccess::createForUpdate).value();
    const std::string exe = "C:\\Program Files\\Morvia Community\\morvia-community.exe";
    for (const std::string root : {"C:\\Users\\J\u00f6rg\\Morvia\\", "D:\\", "C:\\Program Files\\Morvia",
                                   "C:\\\u65e5\u672c\\a b\\\\", "C:\\plain"}) {
        const std::string stored = entries->storedForm(exe, root).value();
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(platform::toWide(stored)->c_str(), &count);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i) args.push_back(platform::fromWide(argv[i]));
        LocalFree(argv);
        EXPECT_EQ(args, (std::vector<std::string>{exe, "--hidden", root})) << stored;
    }
}

} // namespace
} // namespace morvia
