#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

using test::namesIn;

// Another process (a scanner, an indexer, an editor) opens the target
// without FILE_SHARE_DELETE, which blocks renaming over it.
HANDLE holdOpen(const fs::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(AtomicReplace, WaitsForAHolderWhileItsTemporarySurvivesCleanup) {
    test::TempDir dir;
    const fs::path target = dir / "chat.settings";
    test::writeText(target, "old");
    HANDLE holder = holdOpen(target);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    Status written;
    std::thread writer([&] { written = platform::writeFileAtomic(target, "new"); });
    // The writer's temporary appears while the holder blocks the replace.
    std::set<std::string> during;
    for (int i = 0; i < 200 && during.size() < 2; ++i) {
        during = namesIn(dir.path());
        if (during.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cleanup running meanwhile (another thread loading credentials) must not
    // take the temporary of a writer still at work.
    const auto cleaned = platform::removeStaleTemporaryFiles(target);
    const std::set<std::string> afterCleanup = namesIn(dir.path());
    const std::string contentWhileHeld = test::readText(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(holder);
    writer.join();

    ASSERT_EQ(during.size(), 2u) << "the write gave up at once instead of waiting for the holder";
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(afterCleanup, during);
    EXPECT_EQ(contentWhileHeld, "old");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(test::readText(target), "new");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"chat.settings"});
}

TEST(AtomicReplace, GivesUpOnAHolderThatStaysAndKeepsTheOldFile) {
    test::TempDir dir;
    const fs::path target = dir / "credentials.club.bin";
    test::writeText(target, "old");
    HANDLE holder = holdOpen(target);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const auto st = platform::writeFileAtomic(target, "new");
    CloseHandle(holder);

    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("replace " + platform::pathToUtf8(target) + ": "))
        << st.error().message();
    const int code = st.error().osCode();
    EXPECT_TRUE(code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
        << code;
    EXPECT_EQ(test::readText(target), "old");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"credentials.club.bin"}) << "no temporary is left";
}

TEST(AtomicReplace, ConcurrentWritersOfOneFileAllSucceed) {
    // Several threads of this process save the same file (sign-ins captured
    // at once): each needs its own temporary name, even within one clock tick.
    test::TempDir dir;
    const fs::path target = dir / "credentials.club.bin";
    constexpr int kThreads = 4;
    constexpr int kWrites = 25;
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                auto st = platform::writeFileAtomic(target, std::string(64, static_cast<char>('a' + t)));
                if (!st) failures[t].push_back(st.error().message());
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << t << ": " << failures[t].front();
    const std::string content = test::readText(target);
    ASSERT_EQ(content.size(), 64u);
    EXPECT_EQ(content, std::string(64, content.front())) << "one writer's bytes whole";
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"credentials.club.bin"});
}

// A symbolic link where a private file belongs is refused, and what it
// points to is neither read nor appended to. Skipped where links cannot be
// made (Windows without the privilege or developer mode).
TEST(PrivateFiles, AReparsePointIsRefused) {
    test::TempDir dir;
    test::writeText(dir / "target", "elsewhere\n");
    if (!CreateSymbolicLinkW((dir / "link").c_str(), (dir / "target").c_str(), 0x2 /* allow unprivileged */)) {
        GTEST_SKIP() << "no symbolic link could be made here: " << GetLastError();
    }
    const DWORD attributes = GetFileAttributesW((dir / "link").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // Wine makes the link but reports no reparse point for it; the
        // checklist in docs/windows-smoke.md covers real Windows.
        GTEST_SKIP() << "the link made here is not reported as a reparse point";
    }
    auto read = platform::readPrivateFile(dir / "link");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "refusing " + platform::pathToUtf8(dir / "link") + ": it is a symbolic link");
    auto append = platform::openAppendFile(dir / "link");
    ASSERT_FALSE(append);
    EXPECT_EQ(append.error().message(), "refusing " + platform::pathToUtf8(dir / "link") + ": it is a symbolic link");
    EXPECT_EQ(test::readText(dir / "target"), "elsewhere\n");
    auto plain = platform::readPrivateFile(dir / "target");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, "elsewhere\n");
}

} // namespace
} // namespace morvia
