// The window stations and desktops of each terminal-services session: the
// window-station and desktop calls, and the test-facing setup of sessions.
#include "platform/posix/user32/windowing.h"

#include "platform/posix/devices/device_tree.h"
#include "platform/posix/base/faults.h"
#include "platform/posix/kernel32/process.h"

#include <cstdlib>
#include <cstring>
#include <new>

#ifndef ERROR_BUSY
// ERROR_BUSY is returned by CloseWindowStation, CloseDesktop and SetThreadDesktop.
#define ERROR_BUSY 170u
#endif

namespace kwin {
namespace {

// Every session gets this station, with the desktops "Default" and "Winlogon".
const WCHAR kInteractiveStation[] = L"WinSta0";
// Only session 0 has this station. Processes started by the service manager begin on it.
const WCHAR kServiceStation[] = L"Service-0x0-3e7$";

// Each successful OpenWindowStationW makes a new object sharing one StationData. Two handles reach
// the same station, and closing one leaves the other usable. The member is const, so a handle
// never changes station.
struct WindowStationObject final : KernelObject {
    explicit WindowStationObject(std::shared_ptr<StationData> station)
        : KernelObject(ObjectType::WindowStation), station(std::move(station)) {}
    const std::shared_ptr<StationData> station;
};

// As for stations: each OpenDesktopW handle owns its own object over a shared DesktopData.
struct DesktopObject final : KernelObject {
    explicit DesktopObject(std::shared_ptr<DesktopData> desktop)
        : KernelObject(ObjectType::Desktop), desktop(std::move(desktop)) {}
    const std::shared_ptr<DesktopData> desktop;
};

// The desktop SetThreadDesktop made current for this thread (null: the initial one).
thread_local HANDLE threadDesktop = nullptr;

// Each desktop copies the session id and the station's name as given here, so the desktop can name
// its station without a back pointer.
std::shared_ptr<StationData> MakeStation(DWORD sessionId, const std::wstring& name,
                                         std::initializer_list<const WCHAR*> desktops) {
    auto station = std::make_shared<StationData>();
    station->sessionId = sessionId;
    station->name = name;
    for (const WCHAR* desktop : desktops) {
        auto data = std::make_shared<DesktopData>();
        data->sessionId = sessionId;
        data->station = name;
        data->name = desktop;
        station->desktops.push_back(std::move(data));
    }
    return station;
}

// Session 0 gets two stations; any other session gets only the interactive one.
SessionData MakeSession(const SessionInfo& info) {
    SessionData session;
    session.info = info;
    session.stations.push_back(MakeStation(info.id, kInteractiveStation, {L"Default", L"Winlogon"}));
    if (info.id == 0) session.stations.push_back(MakeStation(0, kServiceStation, {L"Default"}));
    return session;
}

// A single disconnected session 0 with no console session. Windowing and ResetSessions start from
// this.
std::vector<SessionInfo> DefaultSessions() { return {{0, L"Services", WTSDisconnected}}; }

// The pointer indexes into state.sessions and is valid only while the mutex is held and the vector
// is unchanged.
SessionData* FindSessionLocked(WindowingState& state, DWORD sessionId) {
    for (auto& session : state.sessions) {
        if (session.info.id == sessionId) return &session;
    }
    return nullptr;
}

// Returns a shared_ptr, so a station found here stays usable even if its session is later cleared.
std::shared_ptr<StationData> FindStationLocked(WindowingState& state, DWORD sessionId, const std::wstring& name) {
    SessionData* session = FindSessionLocked(state, sessionId);
    if (!session) return nullptr;
    for (const auto& station : session->stations) {
        if (EqualsIgnoringAsciiCase(station->name, name)) return station;
    }
    return nullptr;
}

std::shared_ptr<DesktopData> FindDesktopIn(const StationData& station, const std::wstring& name) {
    for (const auto& desktop : station.desktops) {
        if (EqualsIgnoringAsciiCase(desktop->name, name)) return desktop;
    }
    return nullptr;
}

// With no current process, the caller counts as session 0.
DWORD CallerSession() {
    ProcessObject* process = CurrentProcess();
    return process ? process->start.sessionId : 0;
}

// "WinSta0\\Default" split at the backslash; a name without one is a desktop
// of "WinSta0", an empty one is "WinSta0\\Default".
void SplitDesktopPath(const std::wstring& path, std::wstring& station, std::wstring& desktop) {
    // Only the first backslash splits. "WinSta0\\Default" gives WinSta0 and Default, "Winlogon"
    // gives WinSta0 and Winlogon, "Foo\\" gives Foo and Default, and "A\\B\\C" gives A and "B\\C".
    const size_t slash = path.find(L'\\');
    station = slash == std::wstring::npos ? std::wstring(kInteractiveStation) : path.substr(0, slash);
    desktop = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (desktop.empty()) desktop = L"Default";
}

// Service-manager processes ignore the desktop named in their start information.
void StartupDesktop(std::wstring& station, std::wstring& desktop) {
    ProcessObject* process = CurrentProcess();
    if (process && process->start.startedByServiceManager) {
        station = kServiceStation;
        desktop = L"Default";
        return;
    }
    SplitDesktopPath(process ? process->start.desktop : std::wstring(), station, desktop);
}

// Not multiples of four, so never a handle-table value.
HANDLE InitialStationHandle() { return reinterpret_cast<HANDLE>((uintptr_t{CurrentProcessIdValue()} << 4) | 1); }
// Per-process and per-thread pseudo-handles: process 5 gives 0x51 and thread 5 gives 0x53. The low
// bits keep the two kinds apart. The pseudo-handles are not in the handle table, so RemoveHandle
// never closes them.
HANDLE InitialDesktopHandle() { return reinterpret_cast<HANDLE>((uintptr_t{GetCurrentThreadId()} << 4) | 3); }

// Resolved afresh on each call from the start information. The same pseudo-handle may therefore
// name another station, or none, after SetSessions.
std::shared_ptr<StationData> InitialStationLocked(WindowingState& state) {
    std::wstring station, desktop;
    StartupDesktop(station, desktop);
    return FindStationLocked(state, CallerSession(), station);
}

std::shared_ptr<DesktopData> InitialDesktopLocked(WindowingState& state) {
    std::wstring station, desktop;
    StartupDesktop(station, desktop);
    auto data = FindStationLocked(state, CallerSession(), station);
    return data ? FindDesktopIn(*data, desktop) : nullptr;
}

// Returns a reference so callers can assign the current station. Without a current process, host
// code shares state.hostStation.
HANDLE& CurrentStationSlotLocked(WindowingState& state) {
    ProcessObject* process = CurrentProcess();
    return process ? process->windowStation : state.hostStation;
}

// The pseudo-handle is checked first; a null handle never matches it. Anything else must be a
// window-station object in the handle table. initial tells callers not to store or close the
// handle.
std::shared_ptr<StationData> StationFromHandleLocked(WindowingState& state, HANDLE handle, bool* initial = nullptr) {
    if (initial) *initial = false;
    if (handle != nullptr && handle == InitialStationHandle()) {
        if (initial) *initial = true;
        return InitialStationLocked(state);
    }
    auto object = ReferenceHandleAs<WindowStationObject>(handle, ObjectType::WindowStation);
    return object ? object->station : nullptr;
}

std::shared_ptr<DesktopData> DesktopFromHandleLocked(WindowingState& state, HANDLE handle, bool* initial = nullptr) {
    if (initial) *initial = false;
    if (handle != nullptr && handle == InitialDesktopHandle()) {
        if (initial) *initial = true;
        return InitialDesktopLocked(state);
    }
    auto object = ReferenceHandleAs<DesktopObject>(handle, ObjectType::Desktop);
    return object ? object->desktop : nullptr;
}

// A null slot means the process still uses its initial station.
std::shared_ptr<StationData> CurrentStationLocked(WindowingState& state) {
    HANDLE current = CurrentStationSlotLocked(state);
    return current ? StationFromHandleLocked(state, current) : InitialStationLocked(state);
}

// A failed allocation only drops the record, so recording never changes an API call's result.
void RecordLocked(WindowingState& state, const char* function, HANDLE handle, const std::wstring& name, bool initial,
                  bool succeeded) {
    try {
        WindowingCall call;
        call.processId = CurrentProcessIdValue();
        call.threadId = GetCurrentThreadId();
        call.function = function;
        call.handle = handle;
        call.name = name;
        call.initial = initial;
        call.succeeded = succeeded;
        state.calls.push_back(std::move(call));
    } catch (const std::bad_alloc&) {
    }
}

// The first matching entry wins. Entries persist and affect every later open until ResetSessions
// clears them.
const OpenFailure* FindFailure(const std::vector<OpenFailure>& failures, DWORD sessionId, const std::wstring& name) {
    for (const auto& failure : failures) {
        if (failure.sessionId == sessionId && EqualsIgnoringAsciiCase(failure.name, name)) return &failure;
    }
    return nullptr;
}

// Calls the callback once per name, with no lock held; the names are copied
// into writable buffers first, as the callback takes an LPWSTR.
template <class Callback>
BOOL EnumerateNames(std::vector<std::wstring> names, Callback callback, LPARAM parameter) {
    // The names are a by-value copy, so a callback may call back into the windowing functions. A
    // FALSE from it stops the walk and becomes the result.
    for (auto& name : names) {
        if (!callback(name.data(), parameter)) return FALSE;  // the enumeration's result is the callback's
    }
    return TRUE;
}

}  // namespace

// Built on first use with the default sessions; the function-local static makes that
// initialisation run once.
WindowingState& Windowing() {
    static auto* state = [] {
        auto* created = new WindowingState;  // never destroyed: threads may outlive main
        for (const auto& info : DefaultSessions()) created->sessions.push_back(MakeSession(info));
        return created;
    }();
    return *state;
}

// Windows are destroyed before their sessions go. Open handles keep their StationData alive, but
// those stations can no longer be found by name. Failures, the call log and hostStation are left
// as they are.
void SetSessions(const std::vector<SessionInfo>& sessions, DWORD consoleSessionId) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    DestroyWindowsLocked(state);
    state.sessions.clear();
    for (const auto& info : sessions) state.sessions.push_back(MakeSession(info));
    state.consoleSessionId = consoleSessionId;
}

// The session id is not checked against the known sessions.
void SetConsoleSession(DWORD sessionId) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    state.consoleSessionId = sessionId;
}

bool SetSessionUser(DWORD sessionId, const std::wstring& user) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    SessionData* session = FindSessionLocked(state, sessionId);
    if (!session) return false;
    session->info.user = user;
    return true;
}

bool SessionUser(DWORD sessionId, std::wstring* user) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    SessionData* session = FindSessionLocked(state, sessionId);
    if (!session) return false;
    if (user) *user = session->info.user;
    return true;
}

std::vector<SessionInfo> Sessions() {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    std::vector<SessionInfo> infos;
    for (const auto& session : state.sessions) infos.push_back(session.info);
    return infos;
}

// Restores the default session and clears every test setting. hostStation is nulled without
// closing its handle, and process slots and thread desktops are not touched.
void ResetSessions() {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    DestroyWindowsLocked(state);
    state.sessions.clear();
    for (const auto& info : DefaultSessions()) state.sessions.push_back(MakeSession(info));
    state.consoleSessionId = kNoSession;
    state.stationFailures.clear();
    state.desktopFailures.clear();
    state.calls.clear();
    state.delivered.clear();
    state.hostStation = nullptr;
}

// Fails for an unknown session or a name that exists under case-insensitive comparison. The new
// station has no desktops.
bool AddWindowStation(DWORD sessionId, const std::wstring& name) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    SessionData* session = FindSessionLocked(state, sessionId);
    if (!session || FindStationLocked(state, sessionId, name)) return false;
    session->stations.push_back(MakeStation(sessionId, name, {}));
    return true;
}

// The desktop records the station's stored spelling, not the caller's.
bool AddDesktop(DWORD sessionId, const std::wstring& station, const std::wstring& name) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    auto data = FindStationLocked(state, sessionId, station);
    if (!data || FindDesktopIn(*data, name)) return false;
    auto desktop = std::make_shared<DesktopData>();
    desktop->sessionId = sessionId;
    desktop->station = data->name;
    desktop->name = name;
    data->desktops.push_back(std::move(desktop));
    return true;
}

// Applies to OpenWindowStationW calls from that session naming the station.
void FailOpenWindowStation(DWORD sessionId, const std::wstring& station, DWORD error) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    state.stationFailures.push_back({sessionId, station, error});
}

// Matched against the desktop's full name and its session by OpenDesktopW.
void FailOpenDesktop(DWORD sessionId, const std::wstring& desktop, DWORD error) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    state.desktopFailures.push_back({sessionId, desktop, error});
}

std::vector<WindowingCall> WindowingCalls() {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    return state.calls;
}

std::shared_ptr<DesktopData> CallerDesktopLocked(WindowingState& state) {
    // The thread's desktop from SetThreadDesktop, otherwise the startup desktop.
    return DesktopFromHandleLocked(state, threadDesktop ? threadDesktop : InitialDesktopHandle());
}

// The desktop a window is created on, for the window code.
std::shared_ptr<DesktopData> FindDesktopLocked(WindowingState& state, DWORD sessionId, const std::wstring& path) {
    // The path is split like a startup desktop, so an empty path finds WinSta0\\Default in the
    // given session.
    std::wstring station, desktop;
    SplitDesktopPath(path, station, desktop);
    auto data = FindStationLocked(state, sessionId, station);
    return data ? FindDesktopIn(*data, desktop) : nullptr;
}

// Closes the process's station handle and the calling thread's desktop handle, returning how many
// were removed (0 to 2). Both slots are cleared even when removal fails.
int ReleaseCurrentStationAndDesktop(ProcessObject& process) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    int released = 0;
    for (HANDLE* slot : {&process.windowStation, &threadDesktop}) {
        if (*slot != nullptr && RemoveHandle(*slot)) ++released;
        *slot = nullptr;
    }
    return released;
}

}  // namespace kwin

using kwin::WindowingState;

// ---- Window stations ---------------------------------------------------------------

extern "C" BOOL WINAPI EnumWindowStationsW(WINSTAENUMPROCW lpEnumFunc, LPARAM lParam) {
    // The names are gathered under the lock and the callback runs without it. An unknown session
    // yields TRUE with no calls.
    if (kwin::ShouldFail("EnumWindowStationsW")) return FALSE;
    if (!lpEnumFunc) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::wstring> names;
    {
        WindowingState& state = kwin::Windowing();
        std::lock_guard lock(state.mutex);
        kwin::SessionData* session = kwin::FindSessionLocked(state, kwin::CallerSession());
        if (session) {
            for (const auto& station : session->stations) names.push_back(station->name);
        }
    }
    return kwin::EnumerateNames(std::move(names), lpEnumFunc, lParam);
}

// The inherit flag and access mask are ignored. An unknown name fails with ERROR_FILE_NOT_FOUND,
// and a failure set by FailOpenWindowStation wins over opening. Every attempt is recorded with the
// name as the caller passed it.
extern "C" HWINSTA WINAPI OpenWindowStationW(LPCWSTR lpszWinSta, BOOL, ACCESS_MASK) {
    if (kwin::ShouldFail("OpenWindowStationW")) return nullptr;
    if (!lpszWinSta) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    const DWORD session = kwin::CallerSession();
    auto station = kwin::FindStationLocked(state, session, lpszWinSta);
    DWORD error = ERROR_FILE_NOT_FOUND;
    HANDLE handle = nullptr;
    if (station) {
        if (const auto* failure = kwin::FindFailure(state.stationFailures, session, station->name)) {
            error = failure->error;
        } else {
            try {
                handle = kwin::InsertHandle(std::make_shared<kwin::WindowStationObject>(station));
            } catch (const std::bad_alloc&) {
            }
            error = handle ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    kwin::RecordLocked(state, "OpenWindowStationW", handle, lpszWinSta, false, handle != nullptr);
    if (!handle) kwin::SetLastErrorValue(error);
    return static_cast<HWINSTA>(handle);
}

// The handle belongs to the process: the caller must not close it.
extern "C" HWINSTA WINAPI GetProcessWindowStation(void) {
    // No new handle is made: the stored handle or the pseudo-handle is returned, and the
    // pseudo-handle cannot be closed.
    if (kwin::ShouldFail("GetProcessWindowStation")) return nullptr;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    HANDLE current = kwin::CurrentStationSlotLocked(state);
    HANDLE handle = current ? current : kwin::InitialStationHandle();
    bool initial = false;
    auto station = kwin::StationFromHandleLocked(state, handle, &initial);
    if (!station) handle = nullptr;
    kwin::RecordLocked(state, "GetProcessWindowStation", handle, station ? station->name : L"", initial,
                       handle != nullptr);
    if (!handle) kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return static_cast<HWINSTA>(handle);
}

// The pseudo-handle is stored as null, so the current station keeps following the start
// information. The previously current handle is not closed.
extern "C" BOOL WINAPI SetProcessWindowStation(HWINSTA hWinSta) {
    if (kwin::ShouldFail("SetProcessWindowStation")) return FALSE;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    bool initial = false;
    auto station = kwin::StationFromHandleLocked(state, hWinSta, &initial);
    if (station) kwin::CurrentStationSlotLocked(state) = initial ? nullptr : static_cast<HANDLE>(hWinSta);
    kwin::RecordLocked(state, "SetProcessWindowStation", hWinSta, station ? station->name : L"", initial,
                       station != nullptr);
    if (!station) kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return station ? TRUE : FALSE;
}

// The process's current window station cannot be closed.
extern "C" BOOL WINAPI CloseWindowStation(HWINSTA hWinSta) {
    // Example: after SetProcessWindowStation(h), CloseWindowStation(h) fails with ERROR_BUSY until
    // another station is made current. The pseudo-handle also fails with ERROR_BUSY.
    if (kwin::ShouldFail("CloseWindowStation")) return FALSE;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    bool initial = false;
    auto station = kwin::StationFromHandleLocked(state, hWinSta, &initial);
    DWORD error = ERROR_SUCCESS;
    if (!station) {
        error = ERROR_INVALID_HANDLE;
    } else if (initial || kwin::CurrentStationSlotLocked(state) == hWinSta) {
        error = ERROR_BUSY;
    } else if (!kwin::RemoveHandle(hWinSta)) {
        error = ERROR_INVALID_HANDLE;
    }
    kwin::RecordLocked(state, "CloseWindowStation", hWinSta, station ? station->name : L"", initial,
                       error == ERROR_SUCCESS);
    if (error != ERROR_SUCCESS) kwin::SetLastErrorValue(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

// ---- Desktops ------------------------------------------------------------------------

extern "C" BOOL WINAPI EnumDesktopsW(HWINSTA hwinsta, DESKTOPENUMPROCW lpEnumFunc, LPARAM lParam) {
    // A null station handle means the process's current station. An unknown handle fails with
    // ERROR_INVALID_HANDLE before any callback runs.
    if (kwin::ShouldFail("EnumDesktopsW")) return FALSE;
    if (!lpEnumFunc) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::wstring> names;
    {
        WindowingState& state = kwin::Windowing();
        std::lock_guard lock(state.mutex);
        auto station = hwinsta ? kwin::StationFromHandleLocked(state, hwinsta) : kwin::CurrentStationLocked(state);
        if (!station) {
            kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        for (const auto& desktop : station->desktops) names.push_back(desktop->name);
    }
    return kwin::EnumerateNames(std::move(names), lpEnumFunc, lParam);
}

// The name is resolved in the process's current window station.
extern "C" HDESK WINAPI OpenDesktopW(LPCWSTR lpszDesktop, DWORD, BOOL, ACCESS_MASK) {
    // Failures set by FailOpenDesktop are matched against the desktop's full name and its own
    // session, not the caller's.
    if (kwin::ShouldFail("OpenDesktopW")) return nullptr;
    if (!lpszDesktop) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    auto station = kwin::CurrentStationLocked(state);
    auto desktop = station ? kwin::FindDesktopIn(*station, lpszDesktop) : nullptr;
    DWORD error = ERROR_FILE_NOT_FOUND;
    HANDLE handle = nullptr;
    if (desktop) {
        if (const auto* failure = kwin::FindFailure(state.desktopFailures, desktop->sessionId, desktop->FullName())) {
            error = failure->error;
        } else {
            try {
                handle = kwin::InsertHandle(std::make_shared<kwin::DesktopObject>(desktop));
            } catch (const std::bad_alloc&) {
            }
            error = handle ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    kwin::RecordLocked(state, "OpenDesktopW", handle, desktop ? desktop->FullName() : std::wstring(lpszDesktop), false,
                       handle != nullptr);
    if (!handle) kwin::SetLastErrorValue(error);
    return static_cast<HDESK>(handle);
}

// Only the calling thread's desktop is known; the handle belongs to the thread.
extern "C" HDESK WINAPI GetThreadDesktop(DWORD dwThreadId) {
    // Any other thread id fails with ERROR_INVALID_PARAMETER. No new handle is made.
    if (kwin::ShouldFail("GetThreadDesktop")) return nullptr;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    HANDLE handle = nullptr;
    bool initial = false;
    std::shared_ptr<kwin::DesktopData> desktop;
    if (dwThreadId == GetCurrentThreadId()) {
        handle = kwin::threadDesktop ? kwin::threadDesktop : kwin::InitialDesktopHandle();
        desktop = kwin::DesktopFromHandleLocked(state, handle, &initial);
        if (!desktop) handle = nullptr;
    }
    kwin::RecordLocked(state, "GetThreadDesktop", handle, desktop ? desktop->FullName() : L"", initial,
                       handle != nullptr);
    if (!handle) kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
    return static_cast<HDESK>(handle);
}

// Fails for a thread that owns windows.
extern "C" BOOL WINAPI SetThreadDesktop(HDESK hDesktop) {
    // A thread that owns windows gets ERROR_BUSY. The pseudo-handle is stored as null, and the
    // previous desktop handle is not closed.
    if (kwin::ShouldFail("SetThreadDesktop")) return FALSE;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    bool initial = false;
    auto desktop = kwin::DesktopFromHandleLocked(state, hDesktop, &initial);
    DWORD error = ERROR_SUCCESS;
    if (!desktop) {
        error = ERROR_INVALID_HANDLE;
    } else if (kwin::WindowsOwnedByCallerLocked(state) > 0) {
        error = ERROR_BUSY;
    } else {
        kwin::threadDesktop = initial ? nullptr : static_cast<HANDLE>(hDesktop);
    }
    kwin::RecordLocked(state, "SetThreadDesktop", hDesktop, desktop ? desktop->FullName() : L"", initial,
                       error == ERROR_SUCCESS);
    if (error != ERROR_SUCCESS) kwin::SetLastErrorValue(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

// A desktop the calling thread uses cannot be closed.
extern "C" BOOL WINAPI CloseDesktop(HDESK hDesktop) {
    // The pseudo-handle and the thread's current desktop fail with ERROR_BUSY. A desktop another
    // thread uses can still be closed.
    if (kwin::ShouldFail("CloseDesktop")) return FALSE;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    bool initial = false;
    auto desktop = kwin::DesktopFromHandleLocked(state, hDesktop, &initial);
    DWORD error = ERROR_SUCCESS;
    if (!desktop) {
        error = ERROR_INVALID_HANDLE;
    } else if (initial || kwin::threadDesktop == hDesktop) {
        error = ERROR_BUSY;
    } else if (!kwin::RemoveHandle(hDesktop)) {
        error = ERROR_INVALID_HANDLE;
    }
    kwin::RecordLocked(state, "CloseDesktop", hDesktop, desktop ? desktop->FullName() : L"", initial,
                       error == ERROR_SUCCESS);
    if (error != ERROR_SUCCESS) kwin::SetLastErrorValue(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

// The desktop's top-level windows in creation order; the callback runs with
// no lock held, on a copy of the list.
extern "C" BOOL WINAPI EnumDesktopWindows(HDESK hDesktop, WNDENUMPROC lpfn, LPARAM lParam) {
    // A null handle means the calling thread's desktop. Unlike the name enumerations, this returns
    // TRUE even when the callback stops early.
    if (kwin::ShouldFail("EnumDesktopWindows")) return FALSE;
    if (!lpfn) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<HWND> windows;
    {
        WindowingState& state = kwin::Windowing();
        std::lock_guard lock(state.mutex);
        HANDLE handle = hDesktop ? static_cast<HANDLE>(hDesktop)
                                 : (kwin::threadDesktop ? kwin::threadDesktop : kwin::InitialDesktopHandle());
        auto desktop = kwin::DesktopFromHandleLocked(state, handle);
        if (!desktop) {
            kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        windows = desktop->windows;
    }
    for (HWND window : windows) {
        if (!lpfn(window, lParam)) break;
    }
    return TRUE;
}
