// The log file the composition root gives the log, and the guarantee the
// shutdown relies on: once the log is detached, no line reaches any file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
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

std::string numberedLines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += fmt::format("line {:02}\n", i); // 8 bytes each
    return out;
}

// Eight 8-byte lines fill a 64-byte limit exactly; the ninth would go past
// it and starts a fresh file. The second rotation replaces the first's file,
// which replaced a ".1" left from an earlier run.
TEST(LogFile, RotatesWhenAWriteWouldPassTheLimit) {
    test::TempDir dir;
    test::writeText(dir / "windowsapp/morvia-windowsapp.log.1", "from an earlier run\n");
    auto log = openLogFile(dir.path(), 64);
    ASSERT_TRUE(log) << log.error().message();
    const auto current = dir / "windowsapp/morvia-windowsapp.log";
    const auto previous = dir / "windowsapp/morvia-windowsapp.log.1";
    EXPECT_EQ((*log)->path(), current);
    EXPECT_EQ((*log)->previousPath(), previous);

    for (int i = 0; i < 8; ++i) (*log)->write(numberedLines(i, i + 1));
    EXPECT_EQ(test::readText(current), numberedLines(0, 8));
    EXPECT_EQ(test::readText(previous), "from an earlier run\n") << "a file at the limit is not rotated yet";

    for (int i = 8; i < 20; ++i) (*log)->write(numberedLines(i, i + 1));
    EXPECT_EQ(test::readText(previous), numberedLines(8, 16));
    EXPECT_EQ(test::readText(current), numberedLines(16, 20));
    EXPECT_EQ(test::namesIn(dir / "windowsapp"),
              (std::set<std::string>{"morvia-windowsapp.log", "morvia-windowsapp.log.1"}));

    // A line longer than the limit is never split: it goes whole into a
    // fresh file, and the next line starts another.
    const std::string longLine = std::string(100, 'x') + "\n";
    (*log)->write(longLine);
    EXPECT_EQ(test::readText(previous), numberedLines(16, 20));
    EXPECT_EQ(test::readText(current), longLine);
    (*log)->write("after\n");
    EXPECT_EQ(test::readText(previous), longLine);
    EXPECT_EQ(test::readText(current), "after\n");
}

// Lines from several threads through the log while the file rotates once:
// each arrives exactly once and whole, in .1 or in the current file, and
// the per-thread order survives the boundary.
TEST(LogFile, NoLineIsLostAcrossARotation) {
    test::TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    // Each line is 41 to 46 bytes with its time stamp: 600 lines need one
    // rotation at this limit, never two.
    auto log = openLogFile(dir.path(), 16 * 1024);
    ASSERT_TRUE(log) << log.error().message();
    const auto kept = setLogSink(fileLogSink(*log));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) logf("writer {} line {:03}", t, i);
        });
    }
    for (auto& w : writers) w.join();
    setLogSink(kept);
    (*log)->close();

    const std::string older = test::readText(dir / "windowsapp/morvia-windowsapp.log.1");
    const std::string newer = test::readText(dir / "windowsapp/morvia-windowsapp.log");
    ASSERT_FALSE(older.empty()) << "the file rotated";
    EXPECT_LE(older.size(), 16u * 1024);
    EXPECT_TRUE(older.ends_with('\n'));
    std::map<int, int> next; // writer -> the line expected next
    std::istringstream all(older + newer);
    for (std::string line; std::getline(all, line);) {
        int t = -1;
        int i = -1;
        const auto at = line.find("] writer ");
        ASSERT_NE(at, std::string::npos) << "a broken line: " << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "] writer %d line %d", &t, &i), 2) << line;
        EXPECT_EQ(i, next[t]) << "writer " << t << " lost or repeated a line";
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "writer " << t;
}

// A rotation the system refuses (a folder where the previous file goes)
// loses nothing: the lines stay in the file in use, with one note saying
// why, and the next write after the obstacle is gone rotates.
TEST(LogFile, RefusedRotationKeepsWritingAndTriesAgain) {
    test::TempDir dir;
    const auto current = dir / "windowsapp/morvia-windowsapp.log";
    const auto previous = dir / "windowsapp/morvia-windowsapp.log.1";
    test::writeText(previous / "keep", "not ours");
    auto log = openLogFile(dir.path(), 32);
    ASSERT_TRUE(log) << log.error().message();
    for (int i = 0; i < 10; ++i) (*log)->write(numberedLines(i, i + 1));

    const std::string text = test::readText(current);
    EXPECT_EQ(test::countOccurrences(text, "could not start a new log file, going on in this one: rename "), 1u)
        << text;
    std::string withoutNote;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("could not start a new log file") == std::string::npos) withoutNote += line + "\n";
    }
    EXPECT_EQ(withoutNote, numberedLines(0, 10));
    EXPECT_EQ(test::readText(previous / "keep"), "not ours");

    std::filesystem::remove_all(previous);
    (*log)->write(numberedLines(10, 11));
    EXPECT_EQ(test::readText(previous), text);
    EXPECT_EQ(test::readText(current), numberedLines(10, 11));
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
