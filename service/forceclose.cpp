#include "service/forceclose.h"

#include "service/eventlog.h"
#include "service/service.h"

#include <cstring>

// The callbacks call only Win32 and LogEvent, none of which throws.

namespace {

// One marked window to ask, and the thread that asks it.
struct WindowAsk {
    HWND window;
    HDESK desktop;
    HANDLE thread;
};

// The marked windows of the desktop being visited, in enumeration order.
struct MarkedWindows {
    LPCWSTR instanceId;
    HDESK desktop;
    WindowAsk* asks;  // from the process heap
    DWORD count;
    DWORD capacity;
};

void SendForceClose(HWND window) {
    // Bounded: a window that never answers must not hold up the removal.
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, forceCloseMessage, 0, 0, SMTO_ABORTIFHUNG, kForceCloseSendTimeoutMs, &answer);
}

// A new thread starts on the process's start-up desktop: it moves to the
// visited one (it has no window, so it may) before it sends.
DWORD WINAPI AskWindowThread(LPVOID parameter) {
    const auto* ask = static_cast<const WindowAsk*>(parameter);
    if (!SetThreadDesktop(ask->desktop)) {
        LogEvent(L"SetThreadDesktop", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        return 0;
    }
    SendForceClose(ask->window);
    return 0;
}

// Asks every collected window at once and returns when each has answered or
// its send has given up. A window whose thread cannot be started is asked
// from this thread.
void AskMarkedWindows(MarkedWindows* marked) {
    for (DWORD i = 0; i < marked->count; ++i) {
        WindowAsk* ask = &marked->asks[i];
        ask->thread = CreateThread(nullptr, 0, AskWindowThread, ask, 0, nullptr);
        if (ask->thread == nullptr) {
            LogEvent(L"CreateThread", EVENTLOG_ERROR_TYPE, MSG_ERROR);
            SendForceClose(ask->window);
        }
    }
    for (DWORD i = 0; i < marked->count; ++i) {
        if (marked->asks[i].thread == nullptr) continue;
        // The desktop is closed after this: a thread still on it must have
        // ended. Each ends within its send's bound; a failed wait is tried
        // again once that bound has passed.
        for (int attempt = 0; WaitForSingleObject(marked->asks[i].thread, INFINITE) == WAIT_FAILED; ++attempt) {
            if (attempt == 0) LogEvent(L"WaitForSingleObject", EVENTLOG_ERROR_TYPE, MSG_ERROR);
            if (attempt == 2) break;
            Sleep(kForceCloseSendTimeoutMs);
        }
        CloseHandle(marked->asks[i].thread);
    }
}

}  // namespace

void RunForceCloseMode(LPWSTR instanceId) {
    if (!EnumWindowStationsW(ForceCloseWindowStation, reinterpret_cast<LPARAM>(instanceId))) {
        LogEvent(L"EnumWindowStations", EVENTLOG_ERROR_TYPE, MSG_ERROR);
    }
}

// A station or desktop the instance cannot switch back from stays current
// and cannot be closed: the system releases it when the instance ends. One
// it cannot switch back to is never entered.

BOOL CALLBACK ForceCloseWindowStation(LPWSTR name, LPARAM instanceId) {
    HWINSTA previous = GetProcessWindowStation();
    if (previous == nullptr) {
        LogEvent(L"GetProcessWindowStation", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        return TRUE;
    }
    HWINSTA station = OpenWindowStationW(name, FALSE, MAXIMUM_ALLOWED);
    if (station == nullptr) {
        LogEvent(L"OpenWindowStation", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        return TRUE;
    }
    if (!SetProcessWindowStation(station)) {
        LogEvent(L"SetProcessWindowStation", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        CloseWindowStation(station);
        return TRUE;
    }
    // Desktop names are resolved in the process's current window station.
    EnumDesktopsW(station, ForceCloseDesktop, instanceId);
    if (!SetProcessWindowStation(previous)) {
        LogEvent(L"SetProcessWindowStation", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        return TRUE;
    }
    CloseWindowStation(station);
    return TRUE;
}

BOOL CALLBACK ForceCloseDesktop(LPWSTR name, LPARAM instanceId) {
    HDESK previous = GetThreadDesktop(GetCurrentThreadId());
    if (previous == nullptr) {
        LogEvent(L"GetThreadDesktop", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        return TRUE;
    }
    HDESK desktop = OpenDesktopW(name, 0, FALSE, MAXIMUM_ALLOWED);
    if (desktop == nullptr) {
        LogEvent(L"OpenDesktop", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        return TRUE;
    }
    if (!SetThreadDesktop(desktop)) {
        LogEvent(L"SetThreadDesktop", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        CloseDesktop(desktop);
        return TRUE;
    }
    MarkedWindows marked = {reinterpret_cast<LPCWSTR>(instanceId), desktop, nullptr, 0, 0};
    EnumDesktopWindows(desktop, CollectMarkedWindow, reinterpret_cast<LPARAM>(&marked));
    AskMarkedWindows(&marked);
    if (marked.asks != nullptr) HeapFree(GetProcessHeap(), 0, marked.asks);
    if (!SetThreadDesktop(previous)) {
        LogEvent(L"SetThreadDesktop", EVENTLOG_ERROR_TYPE, MSG_ERROR);
        return TRUE;
    }
    CloseDesktop(desktop);
    return TRUE;
}

// Any program may hold the card (several panels, other programs): every
// marked window is collected, to be asked.
BOOL CALLBACK CollectMarkedWindow(HWND window, LPARAM visit) {
    auto* marked = reinterpret_cast<MarkedWindows*>(visit);
    if (GetPropW(window, marked->instanceId) == nullptr) return TRUE;
    if (marked->count == marked->capacity) {
        const DWORD capacity = marked->capacity == 0 ? 8 : marked->capacity * 2;
        auto* grown = static_cast<WindowAsk*>(HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(WindowAsk)));
        if (grown == nullptr) {
            // No room to collect it: asked now, from this thread.
            LogEvent(L"HeapAlloc", EVENTLOG_ERROR_TYPE, MSG_ERROR);
            SendForceClose(window);
            return TRUE;
        }
        if (marked->asks != nullptr) {
            memcpy(grown, marked->asks, marked->count * sizeof(WindowAsk));
            HeapFree(GetProcessHeap(), 0, marked->asks);
        }
        marked->asks = grown;
        marked->capacity = capacity;
    }
    marked->asks[marked->count++] = {window, marked->desktop, nullptr};
    return TRUE;
}
