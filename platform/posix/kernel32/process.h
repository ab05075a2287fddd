// Simulated processes beyond their kernel object (base/process_object.h):
// ending a process's hold on its window station and desktop, finding a
// process by ID, and splitting a command line.
#pragma once

#include "platform/posix/base/process_object.h"

#include <memory>
#include <string>
#include <vector>

namespace kwin {

// Ends the ending process's hold on its current window station and the calling
// (main) thread's current desktop, as the system does at a process's end: the
// process could not close them itself while they were current. Returns how
// many handles that released.
int ReleaseCurrentStationAndDesktop(ProcessObject& process);

// A process started since the last reset, by ID; null when unknown.
std::shared_ptr<ProcessObject> FindProcess(DWORD processId);

// Splits a command line the way CommandLineToArgvW does.
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);

}  // namespace kwin
