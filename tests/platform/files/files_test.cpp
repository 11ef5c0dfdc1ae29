#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

using test::namesIn;

// Sets a file's or folder's last write time an hour back (std::filesystem
// cannot change a folder's time with mingw's runtime).
void makeHourOld(const fs::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::pathToUtf8(path);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t t = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    t -= 3600ULL * 10'000'000ULL; // FILETIME counts 100 ns
    const FILETIME old{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &old)) << platform::pathToUtf8(path);
    CloseHandle(h);
#else
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
#endif
}

TEST(StaleTemporaryFiles, OnlyOldLeftoversOfTheTargetGo) {
    test::TempDir dir;
    const fs::path target = dir / "chat.settings";
    test::writeText(target, "current");
    const std::string leftover = platform::pathToUtf8(test::writeLeftoverTemporary(target).filename());
#ifdef _WIN32
    const std::string young = "chat.settings.tmp-17-4";
    const std::set<std::string> notOurs = {
        "chat.settings.tmp-",          "chat.settings.tmp-12",           "chat.settings.tmp-1-2.txt",
        "chat.settings.tmp-1-x",       "other.settings.tmp-1-2",         "xchat.settings.tmp-1-2",
        "chat.settings.bak",           ".chat.settings.tmp-Ab3dE9", // the Linux pattern
        "credentials.club.bin",
    };
#else
    const std::string young = ".chat.settings.tmp-q1w2e3";
    const std::set<std::string> notOurs = {
        ".chat.settings.tmp-",      ".chat.settings.tmp-abc",    ".chat.settings.tmp-abcdef.bak",
        ".chat.settings.tmp-ab_def", ".other.settings.tmp-abcdef", "chat.settings.tmp-1-2", // the Windows pattern
        "chat.settings.bak",        "credentials.club.bin",
    };
#endif
    // Old enough in every case, so only the name decides.
    for (const auto& name : notOurs) {
        test::writeText(dir / name, "keep");
        makeHourOld(dir / name);
    }
    // A folder with a leftover's name is not a file this writer made.
    const std::string folderName = young.substr(0, young.size() - 1) + "0";
    fs::create_directory(dir / folderName);
    makeHourOld(dir / folderName);
    // A fresh one may belong to a writer still at work.
    test::writeText(dir / young, "in progress");

    auto st = platform::removeStaleTemporaryFiles(target);
    ASSERT_TRUE(st) << st.error().message();

    std::set<std::string> want = notOurs;
    want.insert({"chat.settings", young, folderName});
    EXPECT_EQ(namesIn(dir.path()), want) << leftover << " alone goes";
    EXPECT_EQ(test::readText(target), "current");

    EXPECT_TRUE(platform::removeStaleTemporaryFiles(dir / "missing" / "chat.settings")) << "no folder, nothing to do";
}

} // namespace
} // namespace morvia
