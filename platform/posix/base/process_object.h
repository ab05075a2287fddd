// The kernel object of a simulated process, and which process the calling
// thread belongs to: what the thread, fault and process code share. Within
// the one Linux process, a simulated process is a group of stand-in threads
// with their own process context (image, command line, session, handles it
// owns, service connection).
#pragma once

#include "platform/posix/base/object.h"
#include "platform/posix/machine/kernel.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kwin {

struct ThreadObject;
struct ServiceConnection;

struct ProcessObject final : KernelObject {
    ProcessObject() : KernelObject(ObjectType::Process) {}
    bool IsSignalledLocked() const override { return finished; }

    // Fixed before the main thread starts.
    DWORD id = 0;
    DWORD parentId = 0;
    ProcessStart start;
    std::vector<std::wstring> args;
    std::vector<WCHAR> commandLine;  // what GetCommandLineW returns, terminated
    ProcessEntry entry;

    // Guarded by KernelLock().
    bool finished = false;
    bool terminated = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD terminateExitCode = 0;
    int handlesLeftAtExit = 0;
    // CloseHandle calls on a value that was not open (closed already, or
    // never opened): Windows answers ERROR_INVALID_HANDLE, and by then the
    // value may name another object of the process.
    std::atomic<int> invalidCloses{0};
    int currentStationAndDesktopAtExit = 0;
    ULONGLONG startedAt = 0;  // machine milliseconds; fixed before the main thread starts
    ULONGLONG endedAt = 0;
    std::vector<std::weak_ptr<ThreadObject>> threads;

    // Set once by StartServiceCtrlDispatcherW on the process's main thread.
    std::shared_ptr<ServiceConnection> service;

    // The window station SetProcessWindowStation made current (null: the
    // initial one). Guarded by the windowing state's mutex.
    HANDLE windowStation = nullptr;
};

// The calling thread's process; null for the host program's own threads.
ProcessObject* CurrentProcess();
std::shared_ptr<ProcessObject> CurrentProcessShared();
void SetCurrentProcess(std::shared_ptr<ProcessObject> process);

}  // namespace kwin
