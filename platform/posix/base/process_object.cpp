// Which simulated process the calling thread belongs to.
#include "platform/posix/base/process_object.h"

namespace kwin {
namespace {

thread_local std::shared_ptr<ProcessObject> currentProcess;

}  // namespace

ProcessObject* CurrentProcess() { return currentProcess.get(); }
std::shared_ptr<ProcessObject> CurrentProcessShared() { return currentProcess; }
void SetCurrentProcess(std::shared_ptr<ProcessObject> process) { currentProcess = std::move(process); }
DWORD CurrentProcessIdValue() { return currentProcess ? currentProcess->id : 0; }

}  // namespace kwin
