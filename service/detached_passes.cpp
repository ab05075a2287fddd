#include "service/detached_passes.h"

#include "service/eventlog.h"
#include "service/launch.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <mutex>

namespace {

// One pass: its thread and the ID it runs on, in one allocation.
struct DetachedPass {
    HANDLE thread;
    DetachedPass* next;
    WCHAR instanceId[1];
};

// Guards `passes`: the handler starts passes, the service thread awaits them.
std::mutex passesLock;
DetachedPass* passes = nullptr;

DWORD WINAPI DetachedPassThread(LPVOID parameter) {
    LaunchForceCloseInstances(static_cast<DetachedPass*>(parameter)->instanceId);
    return 0;
}

// Releases the passes that have ended; the caller holds passesLock.
void ReleaseEndedPasses() {
    for (DetachedPass** link = &passes; *link != nullptr;) {
        DetachedPass* pass = *link;
        if (WaitForSingleObject(pass->thread, 0) != WAIT_OBJECT_0) {
            link = &pass->next;
            continue;
        }
        *link = pass->next;
        CloseHandle(pass->thread);
        HeapFree(GetProcessHeap(), 0, pass);
    }
}

}  // namespace

void StartDetachedPass(const WCHAR* instanceId) {
    const size_t chars = wcslen(instanceId) + 1;
    auto* pass = static_cast<DetachedPass*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, offsetof(DetachedPass, instanceId) + chars * sizeof(WCHAR)));
    if (pass == nullptr) {
        LogEvent(L"HeapAlloc", EVENTLOG_ERROR_TYPE, MSG_ERROR);
    } else {
        memcpy(pass->instanceId, instanceId, chars * sizeof(WCHAR));
        std::lock_guard<std::mutex> guard(passesLock);
        ReleaseEndedPasses();
        pass->thread = CreateThread(nullptr, 0, DetachedPassThread, pass, 0, nullptr);
        if (pass->thread != nullptr) {
            pass->next = passes;
            passes = pass;
            return;
        }
        LogEvent(L"CreateThread", EVENTLOG_ERROR_TYPE, MSG_ERROR);
    }
    // Run here, on a copy when there is one: the caller's ID is the card's own.
    LaunchForceCloseInstances(pass != nullptr ? pass->instanceId : const_cast<LPWSTR>(instanceId));
    if (pass != nullptr) HeapFree(GetProcessHeap(), 0, pass);
}

void AwaitDetachedPasses(void (*progress)(), DWORD intervalMs) {
    for (;;) {
        HANDLE thread = nullptr;
        {
            std::lock_guard<std::mutex> guard(passesLock);
            ReleaseEndedPasses();
            if (passes == nullptr) return;
            thread = passes->thread;
        }
        // Only this thread releases passes once the handler has stopped
        // starting them, so the handle stays open while waited on.
        if (WaitForSingleObject(thread, intervalMs) == WAIT_TIMEOUT && progress != nullptr) progress();
    }
}
