/*
 * Starts a real helper program through platform::startProcess and checks what reaches it, how its
 * end is reported and what a failed start returns. childOptions() builds the launch options the
 * tests share, and the extra environment entries tell the helper how to behave. Where output
 * matters, the child writes to a file in the temporary directory and the test reads it back after
 * wait() has returned.
 */
#include <gtest/gtest.h>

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

} // namespace
} // namespace morvia
