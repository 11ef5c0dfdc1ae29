// Child processes: start with a given environment, working directory and
// output handle; wait; interrupt; terminate.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvia::platform {

struct ProcessOptions {
    std::filesystem::path program;
    std::vector<std::string> args;        // after the program name
    // Windows: the command line after the program name exactly as given,
    // in place of `args`, for programs that do not parse their command line
    // as the C runtime does (cmd.exe). Linux refuses it.
    std::optional<std::string> rawArguments;
    // An NSIS setup's install folder: put after every other argument as
    // /D=<folder>, on Windows without quotes whatever the folder holds,
    // because NSIS takes /D= only as the command line's last part, to its
    // end, and keeps any quote as part of the folder. Elsewhere it is one
    // more argument "/D=<folder>". For running the client's own setup only.
    std::optional<std::filesystem::path> nsisInstallFolder;
    std::vector<std::string> environment; // complete, "NAME=value" entries
    std::filesystem::path workingDirectory;
    // Standard output and standard error both go here (an fd on Linux, a
    // HANDLE on Windows, e.g. OutputFile::nativeHandle()); when it is not
    // valid they go to the null device. Standard input is always empty.
    intptr_t outputHandle = -1;
    // Sockets the child receives, under the same number (descriptor on
    // Linux, SOCKET on Windows), e.g. HandoverListener::nativeHandle().
    // Only this child gets them: no other child started here does.
    std::vector<intptr_t> inheritedSockets;
    bool hideWindow = false;    // Windows: STARTF_USESHOWWINDOW with SW_HIDE
    uint32_t creationFlags = 0; // Windows creation flags; ignored on Linux
    // The child ends when this process ends, however it ends (a crash, a
    // kill, a session logging off), so no server is left running without
    // its client. Off only for what must outlive the client on purpose (the
    // uninstall script). Programs the user opens (a browser for a link) are
    // not started here at all but through platform/system/external.h, and
    // are never tied to the client.
    //   Linux: the child asks for SIGKILL when its parent ends
    //   (PR_SET_PDEATHSIG) before it runs the program, and ends at once when
    //   the client was gone already. Only the child itself is tied, not what
    //   it starts in turn.
    //   Windows: the child runs in a job object that ends its processes when
    //   the client's last handle to it closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
    //   what it starts in turn joins the job and ends with it.
    bool endWithClient = true;
};

// A started child. All methods are thread-safe; interrupt() and terminate()
// after the child was reaped do nothing (they can never hit a reused pid).
class Process {
public:
    virtual ~Process() = default;
    // Blocks until the child ends. Success for exit status 0; otherwise an
    // error such as "exit status 1" (the status as its osCode()) or
    // "signal: killed". Call at most once.
    virtual Status wait() = 0;
    // Asks the child to stop (SIGINT). Has no effect on Windows, where an
    // interrupt cannot be sent to another process this way.
    virtual void interrupt() = 0;
    // Ends the child forcibly (SIGKILL; TerminateProcess with exit code 1).
    // Only the child, not processes it started. Errors are ignored.
    virtual void terminate() = 0;
    virtual int64_t pid() const = 0;
};

// Error: the program could not be started ("fork/exec <program>: ..." on
// Linux, "CreateProcess <program>: ..." on Windows; a missing program is
// Error::Kind::notFound), or, on Windows, could not be put into the job
// ("could not tie <program> to the client: ...", with the child ended).
// Callable from any thread; on Linux a tied child is started from a thread
// this module keeps for the process's lifetime, because the kernel sends the
// parent-death signal when the thread that started the child ends, not the
// process.
Result<std::shared_ptr<Process>> startProcess(const ProcessOptions& options);

// This process's identifier.
int64_t currentProcessId();

// Waits until process `pid` (not a child of this one) has ended, at most
// `limit`: true once it is gone (or never existed: 0 and below name none),
// false when it still runs.
bool waitForProcessExit(int64_t pid, std::chrono::milliseconds limit);

// The program's arguments after its name, in UTF-8. Windows reads them from
// the wide command line; elsewhere they are argv as given.
std::vector<std::string> processArguments(int argc, char** argv);

// This process's environment as "NAME=value" entries.
std::vector<std::string> environmentEntries();
// Whether environment variable names compare without regard to case.
bool environmentNamesIgnoreCase();

// Looks `name` up in the directories of PATH (with PATHEXT's extensions on
// Windows; only executable files on Linux).
std::optional<std::filesystem::path> findExecutableOnPath(std::string_view name);

// Interpreter names looked up on PATH, in order of preference, and the file
// names accepted inside a bundled runtime's bin folder.
const std::vector<std::string>& pythonSearchNames();
const std::vector<std::string>& pythonRuntimeNames();

} // namespace morvia::platform
