#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#endif

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

// The child gets this process's own environment with the extra entries appended after it.
platform::ProcessOptions childOptions(const test::TempDir& dir, const std::vector<std::string>& extraEnv) {
    platform::ProcessOptions o;
    o.program = test::testChildPath();
    o.workingDirectory = dir.path();
    o.environment = platform::environmentEntries();
    o.environment.insert(o.environment.end(), extraEnv.begin(), extraEnv.end());
    // As the local server is started: hidden, CREATE_NO_WINDOW | DETACHED_PROCESS.
    o.hideWindow = true;
    o.creationFlags = 0x08000008;
    return o;
}

TEST(Process, ArgumentsEnvironmentAndOutputReachTheChild) {
    test::TempDir dir;
    auto out = platform::openAppendFile(dir / "out.txt");
    ASSERT_TRUE(out);
    auto o = childOptions(dir, {"MORVIA_CHILD_MODE=print", "MORVIA_CHILD_EXIT=3", "MORVIA_CHILD_PROBE=x y"});
    // Names outside the ANSI code page survive on Windows too.
    o.args = {"plain", "with space", "quote\"inside", "trailing\\", "", "C:\\Users\\J\u00f6rg\\\u65e5\u672c\\"};
    o.outputHandle = (*out)->nativeHandle();
    auto child = platform::startProcess(o);
    ASSERT_TRUE(child) << child.error().message();
    auto st = (*child)->wait();
    // A non-zero exit code comes back from wait() as an error, so the failure is the expected
    // outcome here.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exit status 3");

    const std::string text = test::readText(dir / "out.txt");
    const std::string want = "arg=plain\narg=with space\narg=quote\"inside\narg=trailing\\\narg=\n"
                             "arg=C:\\Users\\J\u00f6rg\\\u65e5\u672c\\\ncwd=" +
                             dir.path().filename().string() + "\n";
    // The arguments and the directory come first and in this order; the lines checked below may
    // stand anywhere after them.
    EXPECT_TRUE(text.starts_with(want)) << text;
    EXPECT_NE(text.find("MORVIA_CHILD_PROBE=x y\n"), std::string::npos) << text;
    EXPECT_NE(text.find("stdin=0\n"), std::string::npos) << "standard input is empty: " << text;
    EXPECT_NE(text.find("to-stderr\n"), std::string::npos) << "standard error goes to the same file: " << text;
}

// A child takes along only what it is given: a handle or descriptor the
// client could hand down (a proxy socket, a log file) stays with the client,
// so a child that outlives it (the update helper) holds none of its ports
// or files open.
TEST(Process, AChildInheritsNothingItWasNotGiven) {
    test::TempDir dir;
    auto out = platform::openAppendFile(dir / "out.txt");
    ASSERT_TRUE(out);
    const fs::path secret = dir / "client-only.txt";
    ASSERT_TRUE(platform::writeFileAtomic(secret, "x"));
#ifdef _WIN32
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE held = CreateFileW(secret.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto number = reinterpret_cast<uintptr_t>(held);
#else
    const int held = ::open(secret.c_str(), O_RDONLY); // no O_CLOEXEC: inheritable
    ASSERT_GE(held, 0);
    const auto number = held;
#endif
    auto o = childOptions(dir, {"MORVIA_CHILD_MODE=print", "MORVIA_CHILD_HANDLE=" + std::to_string(number)});
    o.outputHandle = (*out)->nativeHandle();
    for (const bool tied : {true, false}) {
        o.endWithClient = tied;
        auto child = platform::startProcess(o);
        ASSERT_TRUE(child) << child.error().message();
        EXPECT_TRUE((*child)->wait());
    }
#ifdef _WIN32
    CloseHandle(held);
#else
    ::close(held);
#endif
    const std::string text = test::readText(dir / "out.txt");
    EXPECT_EQ(text.find("client-only.txt"), std::string::npos) << text;
    EXPECT_NE(text.find("held="), std::string::npos) << "the child looked: " << text;
}

TEST(Process, TerminateEndsARunningChild) {
    test::TempDir dir;
    auto o = childOptions(dir, {"MORVIA_CHILD_MODE=serve", "PELLMAR_HOST=127.0.0.1", "PELLMAR_PORT=0"});
    auto child = platform::startProcess(o);
    ASSERT_TRUE(child) << child.error().message();
    (*child)->interrupt();
    (*child)->terminate();
    // Either request may be the one that ends the child, so no particular status is expected, just
    // a failure.
    auto st = (*child)->wait();
    EXPECT_FALSE(st) << "a terminated child does not report success";
    // After the child was reaped, further requests are harmless no-ops.
    (*child)->terminate();
    (*child)->interrupt();
}

TEST(Process, MissingProgramFailsToStart) {
    test::TempDir dir;
    auto o = childOptions(dir, {});
    o.program = dir / "no-such-program.exe";
    auto child = platform::startProcess(o);
    // The error comes from startProcess itself, so there is no child to wait for.
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().is(Error::Kind::notFound)) << child.error().message();
}

// A child the client ties to itself is started from the start-up's helper
// thread, which ends long before the client. The child outlives that thread
// (on Linux the parent-death signal follows the thread that forked).
TEST(Process, TiedChildOutlivesTheThreadThatStartedIt) {
    test::TempDir dir;
    auto o = childOptions(dir, {"MORVIA_CHILD_MODE=exit", "MORVIA_CHILD_EXIT=7"});
    ASSERT_TRUE(o.endWithClient) << "children end with the client unless they say otherwise";
    std::optional<Result<std::shared_ptr<platform::Process>>> child;
    std::thread([&] { child = platform::startProcess(o); }).join();
    ASSERT_TRUE(*child) << child->error().message();
    auto st = (**child)->wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exit status 7");
}

// Another process, looked at by its pid: whether it still runs, and ending it.
class OtherProcess {
public:
    explicit OtherProcess(int64_t pid) : pid_(pid) {
#ifdef _WIN32
        handle_ = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
#endif
    }
    ~OtherProcess() {
        end();
#ifdef _WIN32
        if (handle_) CloseHandle(handle_);
#endif
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    bool running() const {
#ifdef _WIN32
        return handle_ && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
#else
        // A zombie has ended too (an orphan's new parent may be slow to reap
        // it, or, as PID 1 of a container, never do so).
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
#endif
    }

    // True once it has ended, false if it still runs after `limit`.
    bool endsWithin(std::chrono::milliseconds limit) const {
#ifdef _WIN32
        return !handle_ || WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
#else
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
#endif
    }

    void end() {
        if (!running()) return;
#ifdef _WIN32
        TerminateProcess(handle_, 1);
#else
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
#endif
    }

private:
    int64_t pid_;
#ifdef _WIN32
    HANDLE handle_ = nullptr;
#endif
};

// A helper process stands in for the client: it starts a child that ends
// with it and one that must not (as the uninstall script), and is then
// killed, so it has no chance to stop anything itself.
TEST(Process, KilledClientTakesItsTiedChildAlong) {
    test::TempDir dir;
    auto out = platform::openAppendFile(dir / "out.txt");
    ASSERT_TRUE(out);
    auto o = childOptions(dir, {"MORVIA_CHILD_MODE=parent"});
    o.outputHandle = (*out)->nativeHandle();
    auto helper = platform::startProcess(o);
    ASSERT_TRUE(helper) << helper.error().message();

    int tiedPid = 0;
    int untiedPid = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = test::readText(dir / "out.txt");
        if (std::sscanf(text.c_str(), "tied=%d\nfree=%d\n", &tiedPid, &untiedPid) == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(tiedPid, 0) << "the helper did not start its children: " << text;
    ASSERT_GT(untiedPid, 0) << text;
    OtherProcess tied(tiedPid);
    OtherProcess untied(untiedPid);
    ASSERT_TRUE(tied.running());
    ASSERT_TRUE(untied.running());

    (*helper)->terminate();
    EXPECT_FALSE((*helper)->wait());
    EXPECT_TRUE(tied.endsWithin(std::chrono::seconds(10))) << "the tied child outlived its killed parent";
    EXPECT_TRUE(untied.running()) << "a child started to outlive the client ended with it";
}

} // namespace
} // namespace morvia
