// Terminal-services sessions as wtsapi32 reports them: the console session,
// the enumeration of sessions and the memory it hands out. The sessions
// themselves belong to the windowing state (each owns its window stations).
#include "platform/posix/user32/windowing.h"

#include "platform/posix/base/faults.h"

#include <cstdlib>
#include <cwchar>
#include <mutex>

using kwin::WindowingState;

// Reports terminal-services sessions from the shared windowing state, reading it under its mutex:
// the console session's ID (kNoSession when the fault hook fails the call) and an enumeration of
// every session. The enumeration hands out one malloc'ed block, records followed by their names,
// which the caller releases with WTSFreeMemory.
extern "C" DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
    if (kwin::ShouldFail("WTSGetActiveConsoleSessionId")) return kwin::kNoSession;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    return state.consoleSessionId;
}

// One allocation: the records, then their names; WTSFreeMemory releases it.
extern "C" BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                             PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount) {
    // Cleared before any check, so every failing return leaves a null pointer and a zero count.
    if (ppSessionInfo) *ppSessionInfo = nullptr;
    if (pCount) *pCount = 0;
    if (kwin::ShouldFail("WTSEnumerateSessionsW")) return FALSE;
    if (hServer != WTS_CURRENT_SERVER_HANDLE) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Reserved != 0 || Version != 1 || !ppSessionInfo || !pCount) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    const size_t count = state.sessions.size();
    // Two sessions named "Console" and "RDP" need two records plus (8 + 4) WCHARs of names,
    // terminators counted.
    size_t bytes = count * sizeof(WTS_SESSION_INFOW);
    for (const auto& session : state.sessions) bytes += (session.info.name.size() + 1) * sizeof(WCHAR);
    // With no sessions one byte is still asked for, so success comes with a non-null pointer.
    auto* block = static_cast<char*>(std::malloc(bytes ? bytes : 1));
    if (!block) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto* records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    // Names follow the last record in the same block, so freeing the records frees them too.
    auto* text = reinterpret_cast<WCHAR*>(block + count * sizeof(WTS_SESSION_INFOW));
    for (size_t i = 0; i < count; ++i) {
        const auto& info = state.sessions[i].info;
        std::wmemcpy(text, info.name.c_str(), info.name.size() + 1);
        records[i].SessionId = info.id;
        records[i].pWinStationName = text;
        records[i].State = info.state;
        text += info.name.size() + 1;
    }
    *ppSessionInfo = records;
    *pCount = static_cast<DWORD>(count);
    return TRUE;
}

extern "C" void WINAPI WTSFreeMemory(PVOID pMemory) { std::free(pMemory); }
