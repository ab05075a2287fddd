// The event log: event sources as handles, and the entries reported through
// them, kept for the machine to read back (rendering is the machine's).
#include "platform/posix/base/faults.h"
#include "platform/posix/machine/kernel.h"
#include "platform/posix/base/object.h"

#include <mutex>
#include <new>

namespace kwin {
namespace {

// Error set by RegisterEventSourceW when a server name other than the local one is given.
constexpr DWORD kRpcServerUnavailable = 1722;

// Handle object for one registered source; ReportEventW copies its name into every entry reported
// through it, so the name is fixed at construction.
struct EventSourceObject final : KernelObject {
    explicit EventSourceObject(std::wstring name) : KernelObject(ObjectType::EventSource), name(std::move(name)) {}
    const std::wstring name;
};

// All shared event-log state sits behind the one mutex: the reported entries, and the register and
// deregister counters that EventSources reads back.
struct Log {
    std::mutex mutex;
    std::vector<EventLogEntry> entries;
    EventSourceCalls calls;
};
Log& TheLog() {
    // Function-local static initialisation is thread-safe, so the first concurrent callers all get
    // the same Log.
    static auto* log = new Log;  // never destroyed: threads may outlive main
    return *log;
}

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other threads keep
// reporting.
std::vector<EventLogEntry> EventLog() {
    Log& log = TheLog();
    std::lock_guard lock(log.mutex);
    return log.entries;
}

// Entries and call counters are reset in one locked step, so no reader sees one cleared without
// the other.
void ClearEventLog() {
    Log& log = TheLog();
    std::lock_guard lock(log.mutex);
    log.entries.clear();
    log.calls = {};
}

EventSourceCalls EventSources() {
    Log& log = TheLog();
    std::lock_guard lock(log.mutex);
    return log.calls;
}

}  // namespace kwin

// Only the local computer's log (a null or empty server name).
extern "C" HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    // An injected fault returns null without setting a last error.
    if (kwin::ShouldFail("RegisterEventSourceW")) return nullptr;
    // A null pointer and an empty string both name the local computer; any non-empty server name
    // fails before the source name is checked.
    if (lpUNCServerName && *lpUNCServerName) {
        kwin::SetLastErrorValue(kwin::kRpcServerUnavailable);
        return nullptr;
    }
    if (!lpSourceName) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<kwin::EventSourceObject> source;
    try {
        // Copying the source name can throw std::bad_alloc, which becomes ERROR_NOT_ENOUGH_MEMORY
        // instead of escaping through the C interface.
        source = std::make_shared<kwin::EventSourceObject>(lpSourceName);
    } catch (const std::bad_alloc&) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A null handle from InsertHandle is reported as out of memory.
    HANDLE handle = kwin::InsertHandle(std::move(source));
    if (!handle) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The counter grows only after a handle was actually given out.
    kwin::Log& log = kwin::TheLog();
    std::lock_guard lock(log.mutex);
    ++log.calls.registered;
    return handle;
}

extern "C" BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                    WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
    if (kwin::ShouldFail("ReportEventW")) return FALSE;
    // A handle to an object of another type fails here just like an unknown one.
    auto source = kwin::ReferenceHandleAs<kwin::EventSourceObject>(hEventLog, kwin::ObjectType::EventSource);
    if (!source) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A null array is rejected only when its count is nonzero: zero strings with a null pointer,
    // or zero bytes of data with a null pointer, are accepted.
    if ((wNumStrings > 0 && !lpStrings) || (dwDataSize > 0 && !lpRawData)) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the raw data's size and whether a SID was given are kept, never their contents.
    kwin::EventLogEntry entry;
    entry.source = source->name;
    entry.type = wType;
    entry.category = wCategory;
    entry.eventId = dwEventID;
    entry.rawDataSize = dwDataSize;
    entry.hasUserSid = lpUserSid != nullptr;
    entry.processId = kwin::CurrentProcessIdValue();
    // A null string anywhere fails the whole call and nothing is recorded, because the entry is
    // appended only after this loop.
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (!lpStrings[i]) {
            kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        entry.strings.emplace_back(lpStrings[i]);
    }
    // Entries are appended under the lock, so EventLog returns them in the order the reporting
    // calls took it.
    kwin::Log& log = kwin::TheLog();
    std::lock_guard lock(log.mutex);
    log.entries.push_back(std::move(entry));
    return TRUE;
}

extern "C" BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
    if (kwin::ShouldFail("DeregisterEventSource")) return FALSE;
    // The type check runs first and short-circuits, so a handle to some other kind of object is
    // never removed; a failed RemoveHandle is also reported as an invalid handle.
    if (!kwin::ReferenceHandleAs<kwin::EventSourceObject>(hEventLog, kwin::ObjectType::EventSource) ||
        !kwin::RemoveHandle(hEventLog)) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Counted only when the handle was really removed.
    kwin::Log& log = kwin::TheLog();
    std::lock_guard lock(log.mutex);
    ++log.calls.deregistered;
    return TRUE;
}
