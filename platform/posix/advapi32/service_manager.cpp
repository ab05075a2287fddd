// The service control manager as a service process meets it: the dispatcher
// (StartServiceCtrlDispatcherW), the handler registration, status reports,
// and the controls that the machine sends.
#include "platform/posix/advapi32/service_manager.h"

#include "platform/posix/base/faults.h"
#include "platform/posix/kernel32/process.h"
#include "platform/posix/kernel32/threads.h"

#include <chrono>

namespace kwin {
namespace {

// Answer the dispatcher gives to a control that arrives before any handler is registered.
constexpr DWORD kErrorServiceCannotAcceptCtrl = 1061;
// Error SetServiceStatus sets for a null status pointer.
constexpr DWORD kErrorInvalidAddress = 487;

// A connection enters `all` as soon as its dispatcher starts, and enters `connections` only when a
// handler registers; the hook is read by the dispatcher before each control.
struct Services {
    std::mutex mutex;
    std::vector<std::shared_ptr<ServiceConnection>> connections;  // in the order their handlers registered
    std::vector<std::shared_ptr<ServiceConnection>> all;
    std::function<void(DWORD, DWORD, DWORD)> hook;
};
Services& TheServices() {
    // Function-local static initialisation is thread-safe, so concurrent first callers share one
    // instance.
    static auto* services = new Services;  // never destroyed: threads may outlive main
    return *services;
}

// Searches from the newest entry, so if a process ID appears more than once the latest connection
// wins; null when none matches.
std::shared_ptr<ServiceConnection> FindByProcess(DWORD processId) {
    Services& services = TheServices();
    std::lock_guard lock(services.mutex);
    for (auto it = services.all.rbegin(); it != services.all.rend(); ++it) {
        if ((*it)->processId == processId) return *it;
    }
    return nullptr;
}

// Heap block handed to the service thread, which takes ownership; its shared pointer keeps the
// connection alive for as long as that thread runs.
struct ServiceThreadStart {
    std::shared_ptr<ServiceConnection> service;
    LPSERVICE_MAIN_FUNCTIONW main;
    std::wstring name;
};

// Records the end of ServiceMain, also when TerminateProcess unwinds it.
class ServiceThreadEndGuard {
public:
    // Holds a plain reference; ServiceThreadMain keeps the connection alive through the start
    // block, which outlives the guard.
    explicit ServiceThreadEndGuard(ServiceConnection& service) : service_(service) {}
    ServiceThreadEndGuard(const ServiceThreadEndGuard&) = delete;
    ServiceThreadEndGuard& operator=(const ServiceThreadEndGuard&) = delete;
    // Notifying lets the dispatcher's wait re-check DispatcherDoneLocked once ServiceMain has
    // returned or unwound.
    ~ServiceThreadEndGuard() {
        std::lock_guard lock(service_.mutex);
        service_.serviceThreadEnded = true;
        service_.changed.notify_all();
    }

private:
    ServiceConnection& service_;
};

DWORD WINAPI ServiceThreadMain(LPVOID parameter) {
    // The guard is declared after this owner and so is destroyed first, while start->service still
    // keeps the connection alive.
    std::unique_ptr<ServiceThreadStart> start(static_cast<ServiceThreadStart*>(parameter));
    ServiceThreadEndGuard guard(*start->service);
    // ServiceMain gets argc 1 and the service name as its only argument; the pointer aims into the
    // string owned by the start block.
    WCHAR* argv[] = {start->name.data(), nullptr};
    start->main(1, argv);
    return 0;
}

// The dispatcher ends once the service thread has ended and the service has
// reported SERVICE_STOPPED, or never registered a handler to report with.
bool DispatcherDoneLocked(const ServiceConnection& service) {
    // Must be called with service.mutex held. Example: the thread has ended but a handler is
    // registered and no SERVICE_STOPPED has been reported, so dispatching goes on.
    return service.serviceThreadEnded && (service.stopped || !service.handler);
}

}  // namespace

// A status handle is the connection's address; it is compared against known connections and never
// dereferenced, so an unknown value just yields null.
std::shared_ptr<ServiceConnection> FindServiceConnection(SERVICE_STATUS_HANDLE handle) {
    Services& services = TheServices();
    std::lock_guard lock(services.mutex);
    for (const auto& service : services.all) {
        if (reinterpret_cast<SERVICE_STATUS_HANDLE>(service.get()) == handle) return service;
    }
    return nullptr;
}

// Waits for the answer however long it takes (the event data stays valid),
// and records how long that was.
DWORD DeliverServiceControl(ServiceConnection& service, DWORD control, DWORD eventType, void* eventData,
                            bool* timedOut) {
    // The request lives in this frame and the dispatcher writes its result through the queued
    // pointer, so the function must not return before done is set, which the wait below
    // guarantees.
    ServiceConnection::Request request{control, eventType, eventData, 0, false};
    std::unique_lock lock(service.mutex);
    // Checked under the connection's lock, so no control can be queued once the dispatcher has
    // stopped taking them.
    if (!service.dispatching || service.stopped) return ERROR_SERVICE_NOT_ACTIVE;
    // An index and not a reference is kept, because other controls pushed while this one waits can
    // reallocate the vector.
    const size_t index = service.controls.size();
    ControlRecord record;
    record.control = control;
    record.eventType = eventType;
    record.sentAt = MachineMilliseconds();
    service.controls.push_back(record);
    service.queue.push_back(&request);
    service.changed.notify_all();
    service.changed.wait(lock, [&] { return request.done; });
    ControlRecord& answered = service.controls[index];
    answered.answeredAt = MachineMilliseconds();
    answered.result = request.result;
    // Example: sent at 1000 and answered at 1000 + kControlHandlerBoundMs + 1 counts as timed out;
    // an answer at exactly the bound does not.
    answered.timedOut = answered.answeredAt - answered.sentAt > kControlHandlerBoundMs;
    if (timedOut) *timedOut = answered.timedOut;
    return request.result;
}

// A late answer becomes ERROR_SERVICE_REQUEST_TIMEOUT and the handler's own result is dropped;
// ServiceControls still holds it.
DWORD SendServiceControl(DWORD processId, DWORD control, DWORD eventType, void* eventData) {
    auto service = FindByProcess(processId);
    if (!service) return ERROR_SERVICE_NOT_ACTIVE;
    bool timedOut = false;
    const DWORD result = DeliverServiceControl(*service, control, eventType, eventData, &timedOut);
    return timedOut ? ERROR_SERVICE_REQUEST_TIMEOUT : result;
}

// Returns a copy made under the connection's lock; empty when the process has no connection.
std::vector<ControlRecord> ServiceControls(DWORD processId) {
    auto service = FindByProcess(processId);
    if (!service) return {};
    std::lock_guard lock(service->mutex);
    return service->controls;
}

// Parallel to ServiceStatusHistory: entry i holds the time of report i.
std::vector<ULONGLONG> ServiceStatusTimes(DWORD processId) {
    auto service = FindByProcess(processId);
    if (!service) return {};
    std::lock_guard lock(service->mutex);
    return service->historyTimes;
}

std::vector<SERVICE_STATUS> ServiceStatusHistory(DWORD processId) {
    auto service = FindByProcess(processId);
    if (!service) return {};
    std::lock_guard lock(service->mutex);
    return service->history;
}

// The connection lookup and the state wait share one deadline; any report in the history counts,
// including one made before the call.
bool WaitServiceState(DWORD processId, DWORD state, DWORD milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::shared_ptr<ServiceConnection> service;
    // Polls every millisecond until the dispatcher has created the connection.
    while (!(service = FindByProcess(processId))) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::unique_lock lock(service->mutex);
    // With a predicate, wait_until checks it before waiting, so an already passed deadline still
    // sees a state that was reported earlier.
    return service->changed.wait_until(lock, deadline, [&] {
        for (const auto& status : service->history) {
            if (status.dwCurrentState == state) return true;
        }
        return false;
    });
}

// Takes the global lock and then each connection's lock; the other paths that need both release
// the connection's lock first, which keeps this order safe from deadlock.
std::vector<DWORD> ServiceProcesses() {
    Services& services = TheServices();
    std::lock_guard lock(services.mutex);
    std::vector<DWORD> ids;
    for (const auto& service : services.connections) {
        std::lock_guard serviceLock(service->mutex);
        if (service->dispatching && !service->stopped) ids.push_back(service->processId);
    }
    return ids;
}

// The hook runs on the dispatcher thread before each handler call; an empty function turns it off.
void SetServiceControlHook(std::function<void(DWORD, DWORD, DWORD)> hook) {
    Services& services = TheServices();
    std::lock_guard lock(services.mutex);
    services.hook = std::move(hook);
}

}  // namespace kwin

using kwin::ServiceConnection;

// Only a process that the machine started as a service connects; any other
// fails at once (Windows takes a while to say so).
extern "C" BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    // An injected fault returns FALSE without setting a last error.
    if (kwin::ShouldFail("StartServiceCtrlDispatcherW")) return FALSE;
    auto process = kwin::CurrentProcessShared();
    // Fails at once when there is no current process or it was not started by the service manager.
    if (!process || !process->start.startedByServiceManager) {
        kwin::SetLastErrorValue(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    // A process dispatches at most once: a second call in the same process fails.
    if (process->service) {
        kwin::SetLastErrorValue(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    // Only the first entry of the table is read.
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceName || !lpServiceStartTable[0].lpServiceProc) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto service = std::make_shared<ServiceConnection>();
    service->processId = process->id;
    service->serviceName = lpServiceStartTable[0].lpServiceName;
    service->dispatching = true;
    // Stored before the service thread starts, so RegisterServiceCtrlHandlerExW called from
    // ServiceMain can find it.
    process->service = service;
    {
        kwin::Services& services = kwin::TheServices();
        std::lock_guard lock(services.mutex);
        services.all.push_back(service);
    }

    // The thread frees this block; it is freed here only when the thread could not be created.
    auto* start = new kwin::ServiceThreadStart{service, lpServiceStartTable[0].lpServiceProc, service->serviceName};
    HANDLE serviceThread = kwin::CreateThreadIn(process, kwin::ServiceThreadMain, start, 0, nullptr);
    if (!serviceThread) {
        delete start;
        std::lock_guard lock(service->mutex);
        // The connection stays in `all`, but with dispatching cleared DeliverServiceControl
        // refuses it.
        service->dispatching = false;
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    std::unique_lock lock(service->mutex);
    for (;;) {
        // Wakes for a queued control or the end condition; the loop exits only when the queue is
        // empty, so controls still queued at the end are answered first.
        service->changed.wait(lock, [&] { return !service->queue.empty() || kwin::DispatcherDoneLocked(*service); });
        if (service->queue.empty()) break;
        ServiceConnection::Request* request = service->queue.front();
        service->queue.pop_front();
        // Handler and context are copied under the lock, which is then dropped so the handler can
        // call SetServiceStatus, which takes the same mutex.
        LPHANDLER_FUNCTION_EX handler = service->handler;
        LPVOID context = service->context;
        lock.unlock();
        std::function<void(DWORD, DWORD, DWORD)> hook;
        {
            kwin::Services& services = kwin::TheServices();
            std::lock_guard hookLock(services.mutex);
            hook = services.hook;
        }
        // The hook is called with no lock held.
        if (hook) hook(service->processId, request->control, request->eventType);
        const DWORD result = handler ? handler(request->control, request->eventType, request->eventData, context)
                                     : kwin::kErrorServiceCannotAcceptCtrl;
        lock.lock();
        // Result and done are written under the lock before notifying, which wakes the
        // DeliverServiceControl waiting on this request.
        request->result = result;
        request->done = true;
        service->changed.notify_all();
    }
    // From here on DeliverServiceControl answers ERROR_SERVICE_NOT_ACTIVE.
    service->dispatching = false;
    lock.unlock();

    // The guard marks the thread ended before its function returns, so this wait lets the thread
    // finish before its handle is closed.
    WaitForSingleObject(serviceThread, INFINITE);
    CloseHandle(serviceThread);
    return TRUE;
}

extern "C" SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                                      LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                                      LPVOID lpContext) {
    if (kwin::ShouldFail("RegisterServiceCtrlHandlerExW")) return nullptr;
    kwin::ProcessObject* process = kwin::CurrentProcess();
    std::shared_ptr<ServiceConnection> service = process ? process->service : nullptr;
    // The name must equal the one given in the dispatcher's table.
    if (!service || !lpServiceName || service->serviceName != lpServiceName) {
        kwin::SetLastErrorValue(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!lpHandlerProc) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    {
        std::lock_guard lock(service->mutex);
        // A later registration replaces the handler and context used for controls still to come.
        service->handler = lpHandlerProc;
        service->context = lpContext;
    }
    kwin::Services& services = kwin::TheServices();
    std::lock_guard lock(services.mutex);
    services.connections.push_back(service);
    // FindServiceConnection matches this address to turn the handle back into the connection.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(service.get());
}

extern "C" BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    if (kwin::ShouldFail("SetServiceStatus")) return FALSE;
    auto service = kwin::FindServiceConnection(hServiceStatus);
    if (!service) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpServiceStatus) {
        kwin::SetLastErrorValue(kwin::kErrorInvalidAddress);
        return FALSE;
    }
    // Only states from SERVICE_STOPPED to SERVICE_PAUSED are accepted; anything outside that range
    // is ERROR_INVALID_DATA.
    if (lpServiceStatus->dwCurrentState < SERVICE_STOPPED || lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
        kwin::SetLastErrorValue(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::lock_guard lock(service->mutex);
    // Status and time are appended together, so both vectors always have the same length.
    service->history.push_back(*lpServiceStatus);
    service->historyTimes.push_back(kwin::MachineMilliseconds());
    // stopped is never cleared again, even if a later report shows another state; it ends control
    // delivery and, once the thread has ended, the dispatcher.
    if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) service->stopped = true;
    // Wakes the dispatcher and any WaitServiceState caller.
    service->changed.notify_all();
    return TRUE;
}
