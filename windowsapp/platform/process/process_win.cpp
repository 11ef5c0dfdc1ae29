#include "platform/process/process.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/files/paths.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

namespace {

class WinProcess final : public Process {
public:
    WinProcess(HANDLE process, DWORD pid) : handle_(process), pid_(pid) {}
    ~WinProcess() override { CloseHandle(handle_); }

    Status wait() override {
        if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) {
            return fail(win32Error("wait", GetLastError()));
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(handle_, &code)) return fail(win32Error("GetExitCodeProcess", GetLastError()));
        if (code == 0) return {};
        return fail(Error(fmt::format("exit status {}", code), Error::Kind::generic, static_cast<int>(code)));
    }

    // Windows has no way to deliver an interrupt to another process's
    // window-less console here; the request has no effect.
    void interrupt() override {}

    // The handle keeps the process object alive, so this can never reach
    // another process; an already ended process makes it fail harmlessly.
    void terminate() override { TerminateProcess(handle_, 1); }
    int64_t pid() const override { return pid_; }

private:
    HANDLE handle_;
    DWORD pid_;
};

// The job every tied child runs in, created on first use and never closed
// here: the system closes the handle when this process ends, however it
// ends, and JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE then ends every process in the
// job, the children's own children included. The handle is not inheritable,
// so no child can hold the job open past the client. Thread-safe (a
// function-local static); a failure is remembered and reported to each start.
Result<HANDLE> clientJob() {
    struct Job {
        HANDLE handle = nullptr;
        DWORD error = 0;
    };
    static const Job job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (h == nullptr) return Job{nullptr, GetLastError()};
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            return Job{nullptr, err};
        }
        return Job{h, 0};
    }();
    if (job.handle == nullptr) return fail(win32Error("create the job for child processes", job.error));
    return job.handle;
}

HANDLE inheritableCopy(HANDLE h) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

// The attribute list that limits a child's inherited handles to a given
// set. Owns its storage; the handles must outlive the CreateProcess call.
class AttributeList {
public:
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (ready_) DeleteProcThreadAttributeList(get());
    }

    Status handOnly(const std::vector<HANDLE>& handles) {
        // Each handle once; none that is not a handle.
        for (HANDLE h : handles) {
            if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
            if (std::find(handles_.begin(), handles_.end(), h) == handles_.end()) handles_.push_back(h);
        }
        if (handles_.empty()) return {}; // nothing to inherit: see inherits()
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return fail(win32Error("InitializeProcThreadAttributeList", GetLastError()));
        }
        ready_ = true;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return fail(win32Error("UpdateProcThreadAttribute", GetLastError()));
        }
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return ready_ ? reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()) : nullptr;
    }
    // Whether the child inherits anything at all (CreateProcess's flag).
    bool inherits() const { return ready_; }

private:
    std::vector<char> storage_;
    std::vector<HANDLE> handles_;
    bool ready_ = false;
};

// The command line after the program's quoted name: the arguments quoted
// one by one (or the raw text as given), then an NSIS setup's /D=folder,
// unquoted and last.
Result<std::wstring> commandLineFor(const ProcessOptions& options) {
    std::wstring cmdline = quoteCommandLineArgument(options.program.native());
    if (options.rawArguments) {
        auto w = toWide(*options.rawArguments);
        if (!w) return fail("argument holds a NUL character");
        cmdline += L" " + *w;
    } else {
        for (const auto& a : options.args) {
            auto w = toWide(a);
            if (!w) return fail("argument holds a NUL character");
            cmdline += L" " + quoteCommandLineArgument(*w);
        }
    }
    if (options.nsisInstallFolder) {
        // A Windows path cannot hold a quote; one here would end up in the
        // folder's name.
        const std::wstring& folder = options.nsisInstallFolder->native();
        if (folder.empty() || folder.find_first_of(std::wstring(L"\"\0", 2)) != std::wstring::npos) {
            return fail("the setup's install folder is not a folder name");
        }
        cmdline += L" /D=" + folder;
    }
    return cmdline;
}

// The environment as CreateProcessW takes it: each "NAME=value" entry ended
// by a NUL, and one NUL more.
Result<std::wstring> environmentBlock(const std::vector<std::string>& entries) {
    std::wstring envBlock;
    for (const auto& e : entries) {
        auto w = toWide(e);
        if (!w) return fail("environment entry holds a NUL character");
        envBlock += *w;
        envBlock += L'\0';
    }
    envBlock += L'\0';
    return envBlock;
}

// The child's standard handles, inheritable: input from NUL, output and
// errors to a copy of the handle the options give, or to NUL. One that
// could not be opened is passed on as it is (null or invalid) and left out
// of what the child inherits. Closed when this goes, once the child has
// its own copies.
struct StandardHandles {
    explicit StandardHandles(intptr_t outputHandle) {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        const HANDLE given = reinterpret_cast<HANDLE>(outputHandle);
        if (outputHandle != 0 && given != INVALID_HANDLE_VALUE) {
            out = inheritableCopy(given);
        } else {
            out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                              nullptr);
        }
    }
    ~StandardHandles() {
        if (in && in != INVALID_HANDLE_VALUE) CloseHandle(in);
        if (out && out != INVALID_HANDLE_VALUE) CloseHandle(out);
    }
    StandardHandles(const StandardHandles&) = delete;
    StandardHandles& operator=(const StandardHandles&) = delete;

    HANDLE in = nullptr;
    HANDLE out = nullptr;
};

// CreateProcessW with the sockets the options hand down inheritable for
// this call only. Errors: "CreateProcess <program>: ..." with the call's
// (or the socket marking's) Windows error.
Result<PROCESS_INFORMATION> createWithHandedSockets(const ProcessOptions& options, std::wstring& cmdline,
                                                    std::wstring& envBlock, STARTUPINFOEXW& six, BOOL inherits,
                                                    DWORD flags) {
    PROCESS_INFORMATION pi{};
    const std::wstring dir = options.workingDirectory.native();
    BOOL ok = FALSE;
    DWORD err = 0;
    {
        // A handed-down socket is inheritable only while its child is
        // created; every start here holds this lock, so no other child of
        // this process can take it along in the meantime.
        static std::mutex spawning;
        std::lock_guard lock(spawning);
        bool marked = true;
        for (const intptr_t socket : options.inheritedSockets) {
            marked = marked && SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT,
                                                    HANDLE_FLAG_INHERIT);
        }
        if (marked) {
            ok = CreateProcessW(options.program.c_str(), cmdline.data(), nullptr, nullptr, inherits, flags,
                                envBlock.data(), dir.empty() ? nullptr : dir.c_str(), &six.StartupInfo, &pi);
        }
        err = ok ? 0 : GetLastError();
        for (const intptr_t socket : options.inheritedSockets) {
            SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (!ok) return fail(win32Error("CreateProcess " + pathToUtf8(options.program), err));
    return pi;
}

// Creates the child with its standard handles, the options' window and
// creation flags and `extraFlags`. It inherits only what it is given.
Result<PROCESS_INFORMATION> createChild(const ProcessOptions& options, std::wstring& cmdline,
                                        std::wstring& envBlock, DWORD extraFlags) {
    const StandardHandles standard(options.outputHandle);
    STARTUPINFOEXW six{};
    STARTUPINFOW& si = six.StartupInfo;
    si.cb = sizeof(six);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = standard.in;
    si.hStdOutput = standard.out;
    si.hStdError = standard.out;
    if (options.hideWindow) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    // The child inherits only what it is given: its standard handles and the
    // sockets handed down. Without the list it would take every inheritable
    // handle of the client along, the proxy's sockets among them (Winsock
    // makes sockets inheritable), and a child outliving the client (the
    // update helper) would keep the client's port open and, under Wine, its
    // pending accept from ever completing, so the client could not end.
    std::vector<HANDLE> handed{standard.in, standard.out};
    for (const intptr_t socket : options.inheritedSockets) handed.push_back(reinterpret_cast<HANDLE>(socket));
    AttributeList attributes;
    if (auto st = attributes.handOnly(handed); !st) return fail(st.error());
    six.lpAttributeList = attributes.get();
    const DWORD flags =
        options.creationFlags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | extraFlags;
    return createWithHandedSockets(options, cmdline, envBlock, six, attributes.inherits(), flags);
}

// Puts a child created suspended into the client's job, then lets it run.
// On an error the child, which never ran and must not run untied, is ended
// and its handles closed.
Status runInJob(HANDLE job, const PROCESS_INFORMATION& pi, const std::filesystem::path& program) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        const DWORD assignErr = GetLastError();
        // Refused (Windows 7 with the client in a job of its own).
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return fail(win32Error("could not tie " + pathToUtf8(program) + " to the client", assignErr));
    }
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
        const DWORD resumeErr = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return fail(win32Error("ResumeThread " + pathToUtf8(program), resumeErr));
    }
    return {};
}

} // namespace

Result<std::shared_ptr<Process>> startProcess(const ProcessOptions& options) {
    auto cmdline = commandLineFor(options);
    if (!cmdline) return fail(cmdline.error());
    auto envBlock = environmentBlock(options.environment);
    if (!envBlock) return fail(envBlock.error());
    HANDLE job = nullptr;
    if (options.endWithClient) {
        auto tied = clientJob();
        if (!tied) return failWrap("could not tie " + pathToUtf8(options.program) + " to the client", tied.error());
        job = *tied;
    }
    // A tied child is created suspended and resumed once it is in the job,
    // so none of its code, and no process it starts, runs outside the job.
    // (PROC_THREAD_ATTRIBUTE_JOB_LIST would do both in one call, but only
    // from Windows 10 on; this works from Windows 8, the first to let a
    // process join a job while its creator is in another. If the client dies
    // between creation and assignment, the child stays suspended and never
    // runs its program; that window is two system calls long.)
    auto pi = createChild(options, *cmdline, *envBlock, job ? CREATE_SUSPENDED : 0);
    if (!pi) return fail(pi.error());
    if (job) {
        if (auto st = runInJob(job, *pi, options.program); !st) return fail(st.error());
    }
    CloseHandle(pi->hThread);
    return std::shared_ptr<Process>(std::make_shared<WinProcess>(pi->hProcess, pi->dwProcessId));
}

std::vector<std::string> environmentEntries() {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        // Entries such as "=C:=C:\" describe drive state, not variables.
        if (*p == L'=') continue;
        out.push_back(fromWide(p));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

bool environmentNamesIgnoreCase() { return true; }

std::optional<std::filesystem::path> findExecutableOnPath(std::string_view name) {
    std::string pathext = getEnv("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    std::vector<std::string> exts;
    for (size_t start = 0;;) {
        const size_t semi = pathext.find(';', start);
        std::string ext = toLowerAscii(pathext.substr(start, semi - start));
        if (!ext.empty()) exts.push_back(ext);
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    const std::string path = getEnv("PATH");
    for (size_t start = 0;;) {
        const size_t semi = path.find(';', start);
        std::string dir = path.substr(start, semi - start);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) {
            for (const auto& ext : exts) {
                auto candidate = pathFromUtf8(dir) / pathFromUtf8(std::string(name) + ext);
                std::error_code ec;
                if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
            }
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return std::nullopt;
}

const std::vector<std::string>& pythonSearchNames() {
    static const std::vector<std::string> names{"pythonw", "python"};
    return names;
}

const std::vector<std::string>& pythonRuntimeNames() {
    static const std::vector<std::string> names{"pythonw.exe", "python.exe"};
    return names;
}

} // namespace morvia::platform

namespace morvia::platform {
int64_t currentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool waitForProcessExit(int64_t pid, std::chrono::milliseconds limit) {
    if (pid <= 0) return true;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true; // gone (or never there)
    const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
    CloseHandle(process);
    return waited == WAIT_OBJECT_0;
}
std::vector<std::string> processArguments(int, char**) {
    // argv is the ANSI code page's rendering of the command line, which
    // loses every character outside it (a user folder named in Cyrillic on a
    // Western system): read the wide command line instead.
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return out;
    for (int i = 1; i < count; ++i) out.push_back(fromWide(wide[i]));
    LocalFree(wide);
    return out;
}

} // namespace morvia::platform
