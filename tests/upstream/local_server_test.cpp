/*
 * Checks how the desktop client settles on its upstream, either the hosted address or a Python
 * server it starts itself from an application root, an interpreter and a loopback port. The early
 * tests try these choices one at a time on temporary folders; the later ones start real child
 * processes and look at the result, the log file and the port. Settings reach both the code under
 * test and the children through environment variables, so each EnvOverride has to stay alive
 * across the call it is meant for. The tests that expect a running server stop it first and then
 * wait for its exit to be reported.
 */
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/ip/tcp.hpp>

#include "core/log.h"
#include "net/http_client.h"
#include "platform/files/paths.h"
#include "support/test_support.h"
#include "upstream/local_server.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EnvOverride;
using test::TempDir;

// Writes the two files that are enough for isRepoRoot to accept a folder. Callers may pass a
// folder that does not exist yet, so this relies on writeText creating the missing parents.
void makeRoot(const fs::path& dir) {
    test::writeText(dir / "app.py", "# app\n");
    test::writeText(dir / "static" / "app.js", "// app\n");
}

TEST(LocalServer, ModeSwitch) {
    // " Yes " passes because surrounding blanks and letter case are ignored, but the word itself
    // must match in full: "y" and "enabled" leave the client in hosted mode, as do an empty and an
    // unset variable.
    const auto cases = std::to_array<std::pair<std::optional<std::string>, bool>>({
        {std::nullopt, false}, {"", false},     {"1", true},  {" Yes ", true},     {"LOCAL", true},
        {"on", true},          {"TRUE", true},  {"2", false}, {"y", false},        {"enabled", false},
        {"no", false},         {"local host", false},
    });
    for (const auto& [value, want] : cases) {
        EnvOverride env("PELLMAR_DESKTOP_LOCAL_SERVER", value);
        EXPECT_EQ(shouldUseLocalDesktopServer(), want) << value.value_or("<unset>");
    }
}

TEST(LocalServer, HostedModeUsesMainCommunityAddress) {
    EnvOverride mode("PELLMAR_DESKTOP_LOCAL_SERVER", std::nullopt);
    EnvOverride url("MORVIA_PUBLIC_BASE_URL", "https://www.hub.example/");
    // Hosted mode needs neither a root nor a log, so an empty path and a null log are accepted
    // here.
    auto up = resolveDesktopUpstream(fs::path(), nullptr);
    ASSERT_TRUE(up) << up.error().message();
    // The trailing slash is dropped, so that a path such as "/login" can be appended without
    // doubling it.
    EXPECT_EQ(up->address, "https://www.hub.example");
    // A null process is how start-up tells the hosted site from a local server, so hosted mode
    // must leave it null.
    EXPECT_EQ(up->process, nullptr);
    EXPECT_EQ(up->exited, nullptr);

    EnvOverride bad("MORVIA_PUBLIC_BASE_URL", "http://www.hub.example");
    auto err = resolveDesktopUpstream(fs::path(), nullptr);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "desktop upstream URL must use HTTPS");
}

TEST(LocalServer, RootFromArgumentsAndSearch) {
    TempDir dir;
    const fs::path root = dir / "app-root";
    makeRoot(root);
    // Two levels below the root, so the search further down has to climb past "deep" and
    // "windowsapp" before it reaches app-root.
    fs::create_directories(root / "windowsapp" / "deep");
    makeRoot(dir / "-dash");
    EXPECT_TRUE(isRepoRoot(root));
    EXPECT_FALSE(isRepoRoot(root / "windowsapp"));
    EXPECT_FALSE(isRepoRoot(fs::path()));

    const std::string rootText = platform::pathToUtf8(root);
    // The flag is passed over and the blanks around the path are trimmed before the folder is
    // tested.
    EXPECT_EQ(appRootFromArgs({"--hidden", "  " + rootText + "  "}), rootText);
    // The temporary folder merely contains a root. An argument has to be a root itself; nothing is
    // searched above or below it.
    EXPECT_EQ(appRootFromArgs({"--hidden", platform::pathToUtf8(dir.path())}), "");
    EXPECT_EQ(appRootFromArgs({}), "");
    {
        // "-dash" names a root relative to the working directory, but begins with "-".
        const fs::path before = fs::current_path();
        // The working directory belongs to the whole process, so it is put back below. The checks
        // in between are EXPECTs, which do not return early and skip that.
        fs::current_path(dir.path());
        EXPECT_TRUE(isRepoRoot("-dash"));
        EXPECT_EQ(appRootFromArgs({"-dash"}), "");
        fs::current_path(before);
    }

    // The first start's walk comes before the next one's.
    TempDir other;
    makeRoot(other.path());
    auto found = findRepoRootFrom({root / "windowsapp" / "deep", other.path()});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root.lexically_normal());
    // The empty path and the folder that does not exist yield nothing and do not end the search.
    // "sub" does not exist either, but its parent is a root, so the third start succeeds.
    found = findRepoRootFrom({fs::path(), dir / "nothing-here", other / "sub"});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, other.path().lexically_normal());

    TempDir empty;
    // The walk goes on above the temporary folder, so this holds as long as none of that folder's
    // own parents looks like an application root.
    auto missing = findRepoRootFrom({empty.path(), empty / "a" / "b"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not find the Morvia project root next to the Windows app");
}

// A client started in a folder that looks like an application root does
// not take it: the root comes from the executable's place (or an argument).
TEST(LocalServer, TheWorkingDirectoryIsNeverTheRoot) {
    TempDir dir;
    makeRoot(dir.path());
    fs::create_directories(dir / "sub");
    const fs::path before = fs::current_path();
    // Covers both ways a working directory could be mistaken for the root: being one itself, and
    // lying below one, where an upward walk would find it.
    for (const fs::path& start : {dir.path(), dir / "sub"}) {
        fs::current_path(start);
        auto found = findRepoRoot();
        // Restored before the assertions, because a failing ASSERT returns from the test at once
        // and would leave the process in a folder about to be removed.
        fs::current_path(before);
        // Whether a root is found depends on where the test executable lies, so neither outcome is
        // demanded. The check below only requires agreement with a walk from the executable's
        // folder.
        if (found) {
            EXPECT_NE(fs::weakly_canonical(*found), fs::weakly_canonical(dir.path())) << platform::pathToUtf8(start);
        }
        auto exe = platform::executablePath();
        ASSERT_TRUE(exe);
        EXPECT_EQ(found.has_value(), findRepoRootFrom({exe->parent_path()}).has_value())
            << "the same answer as the executable's own walk";
    }
}

TEST(LocalServer, PythonDiscovery) {
    TempDir dir;
    const fs::path root = dir / "root";
    makeRoot(root);
    const fs::path bin = root / "python-runtime" / "bin";
    fs::create_directories(bin);
    TempDir pathDir;
#ifdef _WIN32
    const std::string onPath = "python.exe";
#else
    const std::string onPath = "python";
#endif
    // An empty file will do, since discovery goes by name and place and does not run the
    // interpreter. The permissions make it executable for a PATH lookup.
    test::writeText(pathDir / onPath, "");
    fs::permissions(pathDir / onPath, fs::perms::owner_all);
    // Replaces PATH entirely, so an interpreter installed on the machine cannot be picked up
    // instead.
    EnvOverride path("PATH", platform::pathToUtf8(pathDir.path()));

    // A bin folder without interpreters is no runtime: PATH is used.
    auto py = findPythonExecutable(root);
    ASSERT_TRUE(py) << py.error().message();
    EXPECT_EQ(py->executable, pathDir / onPath);
    // An empty runtimeDir marks an interpreter from PATH; a bundled one reports its python-runtime
    // folder, as the next step shows.
    EXPECT_TRUE(py->runtimeDir.empty());

    // The bundled interpreter has the .exe name on Linux too, and from here on it wins over the
    // one still on PATH.
    test::writeText(bin / "python.exe", "");
    py = findPythonExecutable(root);
    ASSERT_TRUE(py);
    EXPECT_EQ(py->executable, bin / "python.exe");
    EXPECT_EQ(py->runtimeDir, root / "python-runtime");

    test::writeText(bin / "pythonw.exe", "");
    EXPECT_EQ(findPythonExecutable(root)->executable, bin / "pythonw.exe");

    // Both sources have to fail for the error: PATH now names a folder that was never created, and
    // "elsewhere" has no bundled runtime.
    EnvOverride noPath("PATH", platform::pathToUtf8(dir / "empty"));
    auto none = findPythonExecutable(dir / "elsewhere");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "python was not found on PATH and no bundled runtime was available");
}

TEST(LocalServer, WindowlessPreference) {
    TempDir dir;
    test::writeText(dir / "python.exe", "");
    // Without a pythonw.exe beside it the given interpreter comes back unchanged, so the result
    // never names a sibling that is missing.
    EXPECT_EQ(preferWindowlessPythonExecutable(dir / "python.exe"), dir / "python.exe");
    test::writeText(dir / "pythonw.exe", "");
    EXPECT_EQ(preferWindowlessPythonExecutable(dir / "python.exe"), dir / "pythonw.exe");
    // A name that is already windowless is recognised whatever its case and returned as spelled,
    // not replaced by the lower-case file beside it.
    EXPECT_EQ(preferWindowlessPythonExecutable(dir / "PYTHONW.EXE"), dir / "PYTHONW.EXE");
    EXPECT_EQ(preferWindowlessPythonExecutable(fs::path()), fs::path());
    EXPECT_FALSE(fileExists(dir.path()));
    EXPECT_TRUE(fileExists(dir / "python.exe"));
}

// The two ports are not compared: once a listener is closed, the system is free to give out the
// same number again.
TEST(LocalServer, PickPortGivesAFreeLoopbackPort) {
    auto a = pickPort();
    auto b = pickPort();
    ASSERT_TRUE(a && b);
    EXPECT_GT(*a, 0);
    EXPECT_LT(*a, 65536);
    // Nothing listens there once the listener is closed.
    auto probe = net::httpSend({"GET", fmt::format("http://127.0.0.1:{}/", *a), {}, {}}, {.timeout = 2s});
    EXPECT_FALSE(probe);
}

// An application root whose server is either the real Python fixture (Linux)
// or the test child as a bundled runtime's interpreter (Windows, where no
// Python runs under Wine). Either way the server's behaviour is chosen by the
// environment that the client passes down.
struct ServerRoot {
    TempDir dir;
    // Initialised from dir, so it must stay declared after it. The tests put server.log in dir
    // beside this folder, not inside the root.
    fs::path root = dir / "root";

    explicit ServerRoot(bool bundledRuntime) {
        if (bundledRuntime) {
            makeRoot(root);
            fs::create_directories(root / "python-runtime" / "bin");
            // The copy takes the name and place that findPythonExecutable looks for, so the test
            // child is started as if it were the bundled Python.
            fs::copy_file(test::testChildPath(), root / "python-runtime" / "bin" / "python.exe");
        } else {
            fs::copy(test::sourceDir() / "tests" / "fixtures" / "python_server", root, fs::copy_options::recursive);
        }
    }
};

#ifdef _WIN32
constexpr bool kBundledRuntime = true;
#else
constexpr bool kBundledRuntime = false;
#endif

TEST(LocalServer, ReadinessOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::string_view error; // empty: ready
    };
    // Each case sets the variables of both servers, the fixture's mode and the child's, so one
    // table serves either platform. A 404 counts as ready because it proves that the server
    // answers, while a 500 keeps the client waiting until its time limit.
    const std::vector<Case> cases{
        {"answers 404", {{"MORVIA_FIXTURE_MODE", "ready"}, {"MORVIA_CHILD_MODE", "serve"}, {"MORVIA_CHILD_STATUS", "404"}}, ""},
        {"answers 500", {{"MORVIA_FIXTURE_MODE", "error"}, {"MORVIA_CHILD_MODE", "serve"}, {"MORVIA_CHILD_STATUS", "500"}},
         "timed out waiting for Morvia at http://127.0.0.1:"},
        {"exits 0", {{"MORVIA_FIXTURE_MODE", "exit0"}, {"MORVIA_CHILD_MODE", "exit"}, {"MORVIA_CHILD_EXIT", "0"}},
         "the Morvia server exited before it became ready"},
        {"exits 1", {{"MORVIA_FIXTURE_MODE", "exit1"}, {"MORVIA_CHILD_MODE", "exit"}, {"MORVIA_CHILD_EXIT", "1"}},
         "the Morvia server exited during startup: exit status 1"},
    };
    for (const auto& c : cases) {
        ServerRoot server(kBundledRuntime);
        std::vector<std::unique_ptr<EnvOverride>> env;
        // Kept in the vector until the iteration ends, so the server started below inherits them
        // and the next case does not.
        for (const auto& [k, v] : c.env) env.push_back(std::make_unique<EnvOverride>(k, v));
        auto log = platform::openAppendFile(server.dir / "server.log");
        ASSERT_TRUE(log);

        // The limit bounds the wait for readiness; the case that answers 500 uses up all three
        // seconds.
        auto up = startLocalServer(server.root, *log, 3s);
        if (c.error.empty()) {
            ASSERT_TRUE(up) << c.name << ": " << up.error().message();
            EXPECT_TRUE(up->address.starts_with("http://127.0.0.1:")) << up->address;
            auto res = net::httpSend({"GET", up->address + "/", {}, {}}, {.timeout = 2s});
            ASSERT_TRUE(res) << res.error().message();
            EXPECT_EQ(res->status, 404);
            stopProcess(up->process);
            auto outcome = up->exited->waitFor(5s);
            ASSERT_TRUE(outcome.has_value()) << "a stopped server's exit is reported";
            // Being stopped counts as a failed exit. That is why the exit watcher in start-up
            // looks at allowClose before it calls an exit unexpected.
            EXPECT_FALSE(*outcome);
        } else {
            ASSERT_FALSE(up) << c.name;
            // Only the beginning is compared, since the time-out message goes on with a port that
            // differs from run to run.
            EXPECT_TRUE(up.error().message().starts_with(c.error)) << c.name << ": " << up.error().message();
        }
    }
}

// The server is handed the listening socket the port is bound to, so the
// port is the client's from its choice on. While the server runs no other
// socket can bind it, not even one asking to share the address; and a
// server that binds the port by number itself (standing for any program
// that would have taken the port first) cannot have it, so the client
// never trusts a listener other than the one it made.
TEST(LocalServer, TheServerIsHandedItsPortAndNoOtherListenerGetsIt) {
    EnvOverride status("MORVIA_CHILD_STATUS", "404");
    EnvOverride childMode("MORVIA_CHILD_MODE", "serve");
    {
        ServerRoot server(kBundledRuntime);
        EnvOverride fixture("MORVIA_FIXTURE_MODE", "ready");
        auto log = platform::openAppendFile(server.dir / "server.log");
        ASSERT_TRUE(log);
        auto up = startLocalServer(server.root, *log, 5s);
        ASSERT_TRUE(up) << up.error().message();
        const auto port = static_cast<unsigned short>(std::stoi(up->address.substr(up->address.rfind(':') + 1)));
        namespace asio = boost::asio;
        asio::io_context ioc;
        asio::ip::tcp::acceptor other(ioc);
        boost::system::error_code ec;
        other.open(asio::ip::tcp::v4(), ec);
        // Has to be set before bind to count. On Windows this option can let a second socket share
        // a bound address unless the first one holds it exclusively.
        if (!ec) other.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) other.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        EXPECT_TRUE(ec) << "another socket bound the server's port " << port;
        stopProcess(up->process);
        EXPECT_TRUE(up->exited->waitFor(5s).has_value());
    }
    {
        ServerRoot server(kBundledRuntime);
        EnvOverride fixture("MORVIA_FIXTURE_MODE", "own-port");
        EnvOverride bind("MORVIA_CHILD_BIND", "own");
        auto log = platform::openAppendFile(server.dir / "server.log");
        ASSERT_TRUE(log);
        auto up = startLocalServer(server.root, *log, 5s);
        // Stopped before the assertion, which would otherwise return and leave the child running.
        if (up) stopProcess(up->process);
        ASSERT_FALSE(up) << "a listener the client did not hand the port to was trusted at " << up->address;
        EXPECT_TRUE(up.error().message().starts_with("the Morvia server exited during startup"))
            << up.error().message() << "\n"
            << test::readText(server.dir / "server.log");
    }
}

TEST(LocalServer, ServerGetsItsEnvironmentAndWritesToTheLog) {
    // The test child as the bundled interpreter prints what it was given and
    // exits 0, which also shows the failure for a server that ends too soon.
    ServerRoot server(true);
    EnvOverride mode("MORVIA_CHILD_MODE", "print");
    EnvOverride stale("PELLMAR_PORT", "1"); // inherited, must be replaced
    auto log = platform::openAppendFile(server.dir / "server.log");
    ASSERT_TRUE(log);
    (*log)->write("earlier\n");
    auto up = startLocalServer(server.root, *log, 5s);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), "the Morvia server exited before it became ready");

    const std::string text = test::readText(server.dir / "server.log");
    // The earlier line is still in front, so the server's output is appended to the log. The
    // argument is the full path of app.py, and "cwd=root" shows that the server runs inside the
    // root folder.
    EXPECT_TRUE(text.starts_with("earlier\narg=" + platform::pathToUtf8(server.root / "app.py") + "\ncwd=root\n"))
        << text;
    EXPECT_NE(text.find("PELLMAR_HOST=127.0.0.1\n"), std::string::npos) << text;
    // The real port is chosen at run time, so the check is only that the inherited value 1 is
    // gone.
    EXPECT_EQ(text.find("PELLMAR_PORT=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PYTHONHOME=" + platform::pathToUtf8(server.root / "python-runtime") + "\n"),
              std::string::npos)
        << text;
}

#ifndef _WIN32
TEST(LocalServer, DemoSiteStartsAsTheLocalUpstream) {
    // The bundled demo site is itself an application root.
    const fs::path root = test::sourceDir() / "demo-site";
    ASSERT_TRUE(isRepoRoot(root));
    TempDir dir;
    auto log = platform::openAppendFile(dir / "server.log");
    ASSERT_TRUE(log);
    EnvOverride local("PELLMAR_DESKTOP_LOCAL_SERVER", "local");
    // Goes through the same entry point as start-up, with the default time limit and without a
    // flag to cancel the wait.
    auto up = resolveDesktopUpstream(root, *log);
    ASSERT_TRUE(up) << up.error().message();
    auto res = net::httpSend({"GET", up->address + "/login", {}, {}}, {.timeout = 2s});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<html"), std::string::npos);
    stopProcess(up->process);
    EXPECT_TRUE(up->exited->waitFor(5s).has_value());
}
#endif

} // namespace
} // namespace morvia
