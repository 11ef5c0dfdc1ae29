// The log file the composition root gives the log, and the guarantee the
// shutdown relies on: once the log is detached, no line reaches any file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/log_file.h"
#include "core/log.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "support/test_support.h"

namespace morvia {
namespace {

TEST(LogFile, ExistingFileKeepsItsContent) {
    test::TempDir dir;
    test::writeText(dir / "windowsapp/morvia-windowsapp.log", "earlier line\n");
    auto log = openLogFile(dir.path());
    ASSERT_TRUE(log) << log.error().message();
    (*log)->write("later line\n");
    EXPECT_EQ(test::readText(dir / "windowsapp/morvia-windowsapp.log"), "earlier line\nlater line\n");
}

#ifdef _WIN32
constexpr const char* kStateVariable = "LocalAppData";
#else
constexpr const char* kStateVariable = "XDG_STATE_HOME";
#endif

// A root the user cannot write (here: a file where the log folder must go,
// or a folder where the log file must go) logs to the per-user state folder;
// when that fails too, the root's error is the one reported.
TEST(LogFile, UnwritableRootLogsPerUserOrFailsWithContext) {
    test::TempDir state;
    test::EnvOverride stateDir(kStateVariable, platform::pathToUtf8(state.path()));
    test::TempDir dir;
    test::writeText(dir / "windowsapp", "not a directory");
    test::TempDir dir2;
    std::filesystem::create_directories(dir2 / "windowsapp/morvia-windowsapp.log");
    for (const auto* root : {&dir, &dir2}) {
        auto log = openLogFile(root->path());
        ASSERT_TRUE(log) << log.error().message();
        (*log)->write("line\n");
        (*log)->close();
    }
    EXPECT_EQ(test::readText(state / "morvia/morvia-windowsapp.log"), "line\nline\n");

    std::filesystem::remove_all(state / "morvia");
    test::writeText(state / "morvia", "not a directory either");
    auto log = openLogFile(dir.path());
    ASSERT_FALSE(log);
    EXPECT_TRUE(log.error().message().starts_with("could not prepare log directory: ")) << log.error().message();
    auto log2 = openLogFile(dir2.path());
    ASSERT_FALSE(log2);
    EXPECT_TRUE(log2.error().message().starts_with("could not open ")) << log2.error().message();
}

// Writers keep logging while the log is detached and its file closed, and
// another file is opened at once (on Linux it gets the lowest free
// descriptor: the log's). A line in flight during the close must not land
// in that file.
TEST(LogFile, NoLineReachesAFileOpenedAfterTheLogClosed) {
    test::TempDir dir;
    const auto kept = setLogSink(nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&] {
            while (!stop.load()) logf("late line");
        });
    }
    int stray = 0;
    for (int round = 0; round < 300 && stray == 0; ++round) {
        auto log = openLogFile(dir / std::to_string(round));
        ASSERT_TRUE(log) << log.error().message();
        setLogSink(fileLogSink(*log));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        setLogSink(nullptr); // the shutdown's order: detach, then close
        (*log)->close();
        const auto otherPath = dir / ("other-" + std::to_string(round));
        auto other = platform::openAppendFile(otherPath);
        ASSERT_TRUE(other) << other.error().message();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        (*other)->close();
        if (!test::readText(otherPath).empty()) ++stray;
    }
    stop.store(true);
    for (auto& w : writers) w.join();
    setLogSink(kept);
    EXPECT_EQ(stray, 0) << "a log line was written into a file opened after the log closed";
}

} // namespace
} // namespace morvia
