// Simulated processes: program registration, process start and end, the
// calls on process handles, the command line, the module path and the
// Program Files folder.
#include "platform/posix/kernel32/process.h"

#include "platform/posix/devices/device_tree.h"
#include "platform/posix/base/faults.h"
#include "platform/posix/kernel32/threads.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace kwin {
namespace {

// Registration, process start and the history queries share this; the functions here copy what
// they need and drop its mutex before taking the kernel lock.
struct Programs {
    std::mutex mutex;
    std::vector<std::pair<std::wstring, ProgramLoader>> loaders;
    // Only ResetProcessHistory empties this; ClearPrograms leaves it alone, so records of ended
    // processes stay readable.
    std::vector<std::shared_ptr<ProcessObject>> started;  // every process since the last reset
    std::wstring programFiles = L"C:\\Program Files";
};
Programs& ThePrograms() {
    static auto* programs = new Programs;  // never destroyed: threads may outlive main
    return *programs;
}

// Each process takes 4 more than the last: the first is 1004, the next 1008.
std::atomic<DWORD> lastProcessId{1000};

ProgramLoader FindLoader(const std::wstring& imagePath) {
    Programs& programs = ThePrograms();
    std::lock_guard lock(programs.mutex);
    for (const auto& [path, loader] : programs.loaders) {
        // The first matching path wins; RegisterProgram keeps at most one entry per path up to
        // ASCII case.
        if (EqualsIgnoringAsciiCase(path, imagePath)) return loader;
    }
    return nullptr;
}

// Ends the process when its main thread leaves the program's entry, by
// returning or by being terminated: the other threads end too, and the
// handles the process still holds are closed, as process exit does.
class ProcessEndGuard {
public:
    explicit ProcessEndGuard(ProcessObject& process) : process_(process) {}
    ProcessEndGuard(const ProcessEndGuard&) = delete;
    ProcessEndGuard& operator=(const ProcessEndGuard&) = delete;
    // Not reached when the entry is left by termination, so returned_ stays 0 and the exit code
    // comes from terminateExitCode instead.
    void SetReturned(DWORD code) { returned_ = code; }

    ~ProcessEndGuard() {
        std::vector<std::shared_ptr<ThreadObject>> others;
        {
            KernelLockGuard lock;
            for (const auto& weak : process_.threads) {
                auto thread = weak.lock();
                // Collected under the kernel lock, but terminated after it is released; the
                // current thread and threads already finished are left out.
                if (thread && thread.get() != CurrentThreadObject() && !thread->finished) others.push_back(thread);
            }
        }
        for (const auto& thread : others) TerminateThreadObject(*thread, process_.terminateExitCode);
        // Polled, not waited for: a main thread that is being terminated
        // runs this while it unwinds, when a wait would see the termination
        // and never return.
        const ULONGLONG deadline = MachineMilliseconds() + 5000;
        for (const auto& thread : others) {
            for (;;) {
                {
                    KernelLockGuard lock;
                    if (thread->finished) break;
                }
                if (MachineMilliseconds() >= deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Stations, desktop and handles are released only after the other threads have finished or
        // the deadline passed.
        const int current = ReleaseCurrentStationAndDesktop(process_);
        const int left = CloseHandlesOwnedBy(process_.id);
        KernelLockGuard lock;
        process_.currentStationAndDesktopAtExit = current;
        process_.handlesLeftAtExit = left;
        // A termination wins over a returned code: once TerminateProcess has marked the process,
        // even a normal return ends with the terminate code.
        process_.exitCode = process_.terminated ? process_.terminateExitCode : returned_;
        process_.endedAt = MachineMilliseconds();
        // finished is set after the exit code and end time, and waiters are woken under the same
        // lock, so anyone who sees the process finished also sees its exit code.
        process_.finished = true;
        process_.WakeWaitersLocked();
    }

private:
    ProcessObject& process_;
    DWORD returned_ = 0;
};

// The main thread of a process. Must not be noexcept and must not catch:
// TerminateProcess's cancellation passes through.
DWORD WINAPI ProcessMain(LPVOID parameter) {
    ProcessObject& process = *static_cast<ProcessObject*>(parameter);  // kept alive by the thread object
    // Constructed before anything that can unwind, so a termination arriving inside the entry
    // still ends the process through the destructor.
    ProcessEndGuard guard(process);
    // A private copy: argv points into these strings, so the entry may change them without
    // touching process.args.
    std::vector<std::wstring> args = process.args;
    std::vector<WCHAR*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    // argv ends with a null pointer after argc entries, as a C main expects.
    argv.push_back(nullptr);
    const int code = process.entry(static_cast<int>(args.size()), argv.data());
    guard.SetReturned(static_cast<DWORD>(code));
    return static_cast<DWORD>(code);
}

// GetCurrentProcess hands out INVALID_HANDLE_VALUE, so here that value means the calling process
// rather than a failed handle.
bool IsCurrentProcessPseudoHandle(HANDLE handle) { return handle == INVALID_HANDLE_VALUE; }

std::shared_ptr<ProcessObject> ResolveProcess(HANDLE handle) {
    if (IsCurrentProcessPseudoHandle(handle)) return CurrentProcessShared();
    return ReferenceHandleAs<ProcessObject>(handle, ObjectType::Process);
}

bool IsSpace(WCHAR c) { return c == L' ' || c == L'\t'; }

// The host program's own path, for GetModuleFileNameW outside a simulated process.
const WCHAR kHostImagePath[] = L"C:\\korvex\\host.exe";

}  // namespace

// Ended processes are found too, but none started before the last ResetProcessHistory.
std::shared_ptr<ProcessObject> FindProcess(DWORD processId) {
    Programs& programs = ThePrograms();
    std::lock_guard lock(programs.mutex);
    for (const auto& process : programs.started) {
        if (process->id == processId) return process;
    }
    return nullptr;
}

// CommandLineToArgvW's rules: argument zero ends at the first blank, or is
// quoted without escapes; later arguments follow the backslash-and-quote
// rules (2n backslashes and a quote: n backslashes, the quote toggles
// quoting; 2n+1: n backslashes and a literal quote; "" inside quotes: a
// literal quote).
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
    // For example, the line "C:\My App\app.exe" -n "two words" gives three arguments: C:\My
    // App\app.exe, -n and two words.
    std::vector<std::wstring> args;
    size_t i = 0;
    std::wstring first;
    // A quoted argument zero runs to the next quote with backslashes kept as they are; with no
    // closing quote it takes the rest of the line.
    if (i < line.size() && line[i] == L'"') {
        ++i;
        while (i < line.size() && line[i] != L'"') first.push_back(line[i++]);
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && !IsSpace(line[i])) first.push_back(line[i++]);
    }
    // Argument zero is always pushed, so an empty line yields one empty argument.
    args.push_back(first);
    while (i < line.size() && IsSpace(line[i])) ++i;
    while (i < line.size()) {
        std::wstring arg;
        bool quoted = false;
        // Inside quotes blanks belong to the argument, and quoting can open and close within one
        // argument: a"b c"d gives ab cd.
        while (i < line.size() && (quoted || !IsSpace(line[i]))) {
            if (line[i] == L'\\') {
                size_t backslashes = 0;
                while (i < line.size() && line[i] == L'\\') {
                    ++backslashes;
                    ++i;
                }
                // With a quote next, two backslashes give one backslash and leave the quote to
                // toggle quoting, while three give one backslash and a literal quote.
                if (i < line.size() && line[i] == L'"') {
                    arg.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        arg.push_back(L'"');
                        ++i;
                    }
                } else {
                    // Backslashes not followed by a quote are copied as they are, so C:\dir\file
                    // keeps all of them.
                    arg.append(backslashes, L'\\');
                }
            } else if (line[i] == L'"') {
                ++i;
                // A doubled quote inside quotes gives one literal quote and stays quoted.
                if (quoted && i < line.size() && line[i] == L'"') {
                    arg.push_back(L'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        // An argument can be empty: "" alone gives one empty argument, while trailing blanks give
        // none because they are skipped below.
        args.push_back(arg);
        while (i < line.size() && IsSpace(line[i])) ++i;
    }
    return args;
}

// Registering a path again, up to ASCII case, replaces its loader in place and keeps its position.
void RegisterProgram(const std::wstring& imagePath, ProgramLoader loader) {
    Programs& programs = ThePrograms();
    std::lock_guard lock(programs.mutex);
    for (auto& [path, existing] : programs.loaders) {
        if (EqualsIgnoringAsciiCase(path, imagePath)) {
            existing = std::move(loader);
            return;
        }
    }
    programs.loaders.emplace_back(imagePath, std::move(loader));
}

void ClearPrograms() {
    Programs& programs = ThePrograms();
    std::lock_guard lock(programs.mutex);
    programs.loaders.clear();
    // Also restores the default Program Files folder; the process history is untouched.
    programs.programFiles = L"C:\\Program Files";
}

bool StartProcess(const ProcessStart& start, PROCESS_INFORMATION* info, DWORD* error) {
    auto fail = [&](DWORD code) {
        if (error) *error = code;
        return false;
    };
    ProgramLoader loader = FindLoader(start.imagePath);
    // Both failures here happen before any ID is taken or any process is recorded: no loader is
    // ERROR_FILE_NOT_FOUND, and a loader yielding no entry is ERROR_BAD_EXE_FORMAT.
    if (!loader) return fail(ERROR_FILE_NOT_FOUND);
    ProcessEntry entry = loader();
    if (!entry) return fail(ERROR_BAD_EXE_FORMAT);

    auto process = std::make_shared<ProcessObject>();
    // fetch_add returns the old value, so adding 4 again gives the new ID: from 1000 the first
    // process gets 1004.
    process->id = lastProcessId.fetch_add(4, std::memory_order_relaxed) + 4;
    process->parentId = CurrentProcessIdValue();
    process->start = start;
    // A start without a user runs as local system, and that account's privileges replace any that
    // were given.
    if (process->start.user.empty()) {
        process->start.user = kLocalSystem;
        process->start.privileges = LocalSystemPrivileges();
    }
    if (process->start.environment.empty()) process->start.environment = EnvironmentOf(kLocalSystem);
    process->startedAt = MachineMilliseconds();
    std::wstring line = start.commandLine;
    // With no command line, the quoted image path becomes the line, so a path with blanks stays
    // whole as argument zero.
    if (line.empty()) line = L"\"" + start.imagePath + L"\"";
    process->args = SplitCommandLine(line);
    // Kept as a null-terminated WCHAR buffer so GetCommandLineW can hand out its data directly.
    process->commandLine.assign(line.begin(), line.end());
    process->commandLine.push_back(L'\0');
    process->entry = std::move(entry);
    {
        Programs& programs = ThePrograms();
        std::lock_guard lock(programs.mutex);
        // Recorded before the handle and thread exist, so a process whose start fails below still
        // shows in the history.
        programs.started.push_back(process);
    }

    HANDLE processHandle = InsertHandle(process);
    if (!processHandle) return fail(ERROR_NOT_ENOUGH_MEMORY);
    DWORD threadId = 0;
    // ProcessMain gets a raw pointer; the thread object keeps the process alive.
    HANDLE threadHandle = CreateThreadIn(process, ProcessMain, process.get(), 0, &threadId);
    if (!threadHandle) {
        // On thread failure the process handle is closed and the process is marked finished with
        // ERROR_NOT_ENOUGH_MEMORY as its exit code.
        RemoveHandle(processHandle);
        KernelLockGuard lock;
        process->finished = true;
        process->exitCode = ERROR_NOT_ENOUGH_MEMORY;
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (info) {
        info->hProcess = processHandle;
        info->hThread = threadHandle;
        info->dwProcessId = process->id;
        info->dwThreadId = threadId;
    } else {
        // Without info the caller gets no handles, so both are closed at once; the process keeps
        // running.
        RemoveHandle(processHandle);
        RemoveHandle(threadHandle);
    }
    return true;
}

namespace {

std::vector<std::shared_ptr<ProcessObject>> StartedProcesses() {
    Programs& programs = ThePrograms();
    std::lock_guard lock(programs.mutex);
    return programs.started;
}

// Under the kernel lock.
ProcessRecord RecordOf(const ProcessObject& process) {
    ProcessRecord record;
    record.processId = process.id;
    record.parentProcessId = process.parentId;
    record.imagePath = process.start.imagePath;
    // commandLine ends with a terminator, so building the string from data() stops there.
    record.commandLine = std::wstring(process.commandLine.data());
    record.argv = process.args;
    record.sessionId = process.start.sessionId;
    record.desktop = process.start.desktop;
    record.creationFlags = process.start.creationFlags;
    record.startedByServiceManager = process.start.startedByServiceManager;
    record.user = process.start.user;
    record.privileges = process.start.privileges;
    record.environment = process.start.environment;
    record.startedAt = process.startedAt;
    record.endedAt = process.endedAt;
    record.finished = process.finished;
    record.terminated = process.terminated;
    record.exitCode = process.exitCode;
    record.handlesLeftAtExit = process.handlesLeftAtExit;
    record.invalidCloses = process.invalidCloses.load();
    record.currentStationAndDesktopAtExit = process.currentStationAndDesktopAtExit;
    return record;
}

}  // namespace

std::vector<ProcessRecord> ProcessHistory() {
    // The list is copied under the programs mutex and read under the kernel lock afterwards, so
    // the two locks are never held together.
    const auto processes = StartedProcesses();
    std::vector<ProcessRecord> records;
    KernelLockGuard lock;
    for (const auto& process : processes) records.push_back(RecordOf(*process));
    return records;
}

std::vector<ProcessRecord> RunningProcesses() {
    const auto processes = StartedProcesses();
    std::vector<ProcessRecord> records;
    KernelLockGuard lock;
    for (const auto& process : processes) {
        if (!process->finished) records.push_back(RecordOf(*process));
    }
    return records;
}

std::optional<ProcessRecord> ProcessRecordOf(DWORD processId) {
    const auto processes = StartedProcesses();
    KernelLockGuard lock;
    for (const auto& process : processes) {
        if (process->id == processId) return RecordOf(*process);
    }
    return std::nullopt;
}

void ResetProcessHistory() {
    std::vector<std::shared_ptr<ProcessObject>> dropped;  // released after the unlock
    Programs& programs = ThePrograms();
    std::lock_guard lock(programs.mutex);
    dropped.swap(programs.started);
}

bool WaitAllProcessesEnded(DWORD milliseconds) {
    const auto processes = StartedProcesses();
    // One deadline covers all processes: with 100 ms and a first process ending after 70 ms, the
    // second wait gets about 30 ms, and a passed deadline gives 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (const auto& process : processes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        KernelObject* object = process.get();
        // The first process not ended in time makes this return false without checking the rest.
        if (WaitForObjects(1, &object, true, static_cast<DWORD>(std::max<long long>(0, left.count()))) != WAIT_OBJECT_0) {
            return false;
        }
    }
    return true;
}

void SetProgramFilesFolder(const std::wstring& folder) {
    Programs& programs = ThePrograms();
    std::lock_guard lock(programs.mutex);
    programs.programFiles = folder;
}

}  // namespace kwin

using kwin::ProcessObject;

extern "C" HANDLE WINAPI GetCurrentProcess(void) { return INVALID_HANDLE_VALUE; }

extern "C" DWORD WINAPI GetCurrentProcessId(void) { return kwin::CurrentProcessIdValue(); }

extern "C" BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    if (kwin::ShouldFail("TerminateProcess")) return FALSE;
    auto process = kwin::ResolveProcess(hProcess);
    if (!process) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<std::shared_ptr<kwin::ThreadObject>> threads;
    {
        kwin::KernelLockGuard lock;
        if (process->finished) {
            kwin::SetLastErrorValue(ERROR_ACCESS_DENIED);  // as Windows answers for a process that has ended
            return FALSE;
        }
        // A later TerminateProcess keeps the first exit code for the process, yet its threads are
        // still asked to end with the new code.
        if (!process->terminated) {
            process->terminated = true;
            process->terminateExitCode = uExitCode;
        }
        for (const auto& weak : process->threads) {
            // Threads already destroyed are skipped.
            if (auto thread = weak.lock()) threads.push_back(thread);
        }
    }
    // Asynchronous, as on Windows: the threads end, then the process.
    for (const auto& thread : threads) kwin::TerminateThreadObject(*thread, uExitCode);
    return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (kwin::ShouldFail("GetExitCodeProcess")) return FALSE;
    auto process = kwin::ResolveProcess(hProcess);
    // The pseudo-handle is accepted even when no simulated process is current; it then reports
    // STILL_ACTIVE.
    if (!process && !kwin::IsCurrentProcessPseudoHandle(hProcess)) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpExitCode) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!process) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    // Read under the kernel lock, where ProcessEndGuard sets the exit code together with finished.
    kwin::KernelLockGuard lock;
    *lpExitCode = process->finished ? process->exitCode : STILL_ACTIVE;
    return TRUE;
}

extern "C" LPWSTR WINAPI GetCommandLineW(void) {
    // Static and writable, since the function returns a non-const pointer into it.
    static WCHAR hostCommandLine[] = L"C:\\korvex\\host.exe";
    ProcessObject* process = kwin::CurrentProcess();
    // The pointer stays valid as long as the process object lives.
    return process ? process->commandLine.data() : hostCommandLine;
}

// One allocation: the pointer array, then the strings; LocalFree releases it.
extern "C" LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
    if (!pNumArgs) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> args;
    // Null or empty input gives the module path as the only argument.
    if (!lpCmdLine || !*lpCmdLine) {
        WCHAR path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        args.push_back(path);
    } else {
        args = kwin::SplitCommandLine(lpCmdLine);
    }
    // For arguments a and bc, the block holds 3 pointers, the last one null, followed by 2 + 3
    // WCHARs.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const auto& arg : args) bytes += (arg.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (!block) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    // The text starts after the pointer array, at an offset that is a multiple of the pointer
    // size, which also suits WCHAR.
    auto* text = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        std::wmemcpy(text, args[i].c_str(), args[i].size() + 1);
        text += args[i].size() + 1;
    }
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
}

extern "C" HANDLE WINAPI LocalFree(HANDLE hMem) {
    // Releases the block from CommandLineToArgvW's malloc; null is its success result.
    std::free(hMem);
    return nullptr;
}

// The process's image path, whatever module is asked for. Truncated to the
// buffer with ERROR_INSUFFICIENT_BUFFER and the buffer's size returned, as
// Windows does.
extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE, LPWSTR lpFilename, DWORD nSize) {
    if (kwin::ShouldFail("GetModuleFileNameW")) return 0;
    ProcessObject* process = kwin::CurrentProcess();
    // Outside a simulated process the host image path is reported.
    const std::wstring path = process ? process->start.imagePath : std::wstring(kwin::kHostImagePath);
    if (!lpFilename || nSize == 0) {
        kwin::SetLastErrorValue(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // For example, an 18-character path with nSize 10 copies 9 characters and a terminator and
    // returns 10.
    if (path.size() + 1 > nSize) {
        std::wmemcpy(lpFilename, path.c_str(), nSize - 1);
        lpFilename[nSize - 1] = L'\0';
        kwin::SetLastErrorValue(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::wmemcpy(lpFilename, path.c_str(), path.size() + 1);
    kwin::SetLastErrorValue(ERROR_SUCCESS);
    // On success the count excludes the terminator.
    return static_cast<DWORD>(path.size());
}

// Only CSIDL_PROGRAM_FILES is known; the buffer is MAX_PATH characters.
extern "C" BOOL WINAPI SHGetSpecialFolderPathW(HWND, LPWSTR pszPath, int csidl, BOOL) {
    if (kwin::ShouldFail("SHGetSpecialFolderPathW")) return FALSE;
    if (!pszPath || csidl != CSIDL_PROGRAM_FILES) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring folder;
    {
        kwin::Programs& programs = kwin::ThePrograms();
        std::lock_guard lock(programs.mutex);
        folder = programs.programFiles;
    }
    // Cut to MAX_PATH - 1 characters so the terminator still fits the MAX_PATH buffer.
    if (folder.size() >= MAX_PATH) folder.resize(MAX_PATH - 1);
    std::wmemcpy(pszPath, folder.c_str(), folder.size() + 1);
    return TRUE;
}

extern "C" errno_t wcscat_s(WCHAR* strDestination, size_t numberOfElements, const WCHAR* strSource) {
    if (!strDestination || numberOfElements == 0) return EINVAL;
    if (!strSource) {
        strDestination[0] = L'\0';
        return EINVAL;
    }
    size_t length = 0;
    while (length < numberOfElements && strDestination[length] != L'\0') ++length;
    if (length == numberOfElements) {
        strDestination[0] = L'\0';
        return EINVAL;
    }
    const size_t sourceLength = std::wcslen(strSource);
    // The result must fit with its terminator: with 10 elements, 4 existing and 5 new characters
    // just fit (4 + 5 + 1 = 10), while 6 new characters give ERANGE and an emptied destination.
    if (length + sourceLength + 1 > numberOfElements) {
        strDestination[0] = L'\0';
        return ERANGE;
    }
    std::wmemcpy(strDestination + length, strSource, sourceLength + 1);
    return 0;
}
