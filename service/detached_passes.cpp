#include "service/detached_passes.h"

#include "service/eventlog.h"
#include "service/launch.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>

namespace {

// The ID one pass runs on, owned by its thread.
struct DetachedPass {
    WCHAR instanceId[1];
};

// Passes started and not yet ended. Each thread's handle is closed as soon
// as it runs, so that an ended pass leaves nothing open behind it.
std::atomic<LONG> runningPasses{0};

DWORD WINAPI DetachedPassThread(LPVOID parameter) {
    auto* pass = static_cast<DetachedPass*>(parameter);
    LaunchForceCloseInstances(pass->instanceId);
    HeapFree(GetProcessHeap(), 0, pass);
    runningPasses.fetch_sub(1);
    return 0;
}

}  // namespace

void StartDetachedPass(const WCHAR* instanceId) {
    const size_t chars = wcslen(instanceId) + 1;
    auto* pass = static_cast<DetachedPass*>(
        HeapAlloc(GetProcessHeap(), 0, offsetof(DetachedPass, instanceId) + chars * sizeof(WCHAR)));
    if (pass == nullptr) {
        LogEvent(L"HeapAlloc", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        // Run here, on the card's own ID, which the caller keeps meanwhile.
        LaunchForceCloseInstances(const_cast<LPWSTR>(instanceId));
        return;
    }
    memcpy(pass->instanceId, instanceId, chars * sizeof(WCHAR));
    runningPasses.fetch_add(1);
    HANDLE thread = CreateThread(nullptr, 0, DetachedPassThread, pass, 0, nullptr);
    if (thread != nullptr) {
        CloseHandle(thread);
        return;
    }
    runningPasses.fetch_sub(1);
    LogEvent(L"CreateThread", EVENTLOG_ERROR_TYPE, MSG_ERROR);
    LaunchForceCloseInstances(pass->instanceId);
    HeapFree(GetProcessHeap(), 0, pass);
}

void AwaitDetachedPasses(void (*progress)(), DWORD intervalMs) {
    constexpr DWORD kPollMs = 20;
    DWORD waited = 0;
    while (runningPasses.load() > 0) {
        Sleep(kPollMs);
        waited += kPollMs;
        if (waited >= intervalMs && progress != nullptr) {
            progress();
            waited = 0;
        }
    }
}
