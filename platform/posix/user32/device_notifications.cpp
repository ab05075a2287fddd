// Device notifications of services (RegisterDeviceNotificationW and
// UnregisterDeviceNotification) and the Plug and Play manager that delivers
// device events to them (kernel_pnp.h).
#include "platform/posix/cfgmgr32/cm_notifications.h"
#include "platform/posix/devices/device_tree.h"
#include "platform/posix/base/faults.h"
#include "platform/posix/base/object.h"
#include "platform/posix/advapi32/service_manager.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kwin {
namespace {

// Any flag bit outside these two makes RegisterDeviceNotificationW fail with
// ERROR_INVALID_PARAMETER. DEVICE_NOTIFY_SERVICE_HANDLE must also be set.
constexpr DWORD kKnownFlags = DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;

// The handle table holds the owning reference to a registration. The registry keeps only a weak
// pointer, so the registration expires once its handle is removed and no delivery loop still holds
// a strong copy.
struct Registration final : KernelObject {
    Registration() : KernelObject(ObjectType::Notification) {}
    // instanceId is filled only for handle registrations, so only those report a device here.
    std::wstring DeviceInstanceId() const override { return instanceId; }

    // Events reach the service through DeliverServiceControl on this connection, and its processId
    // is stamped on every history entry.
    std::shared_ptr<ServiceConnection> service;
    // Registration accepts only DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE. The value picks
    // which of the two delivery loops considers the registration.
    DWORD deviceType = 0;
    // Interface registrations.
    bool allInterfaceClasses = false;
    // Compared with each interface's category at delivery, unless allInterfaceClasses is set; in
    // that case it is stored but ignored.
    GUID classGuid{};
    // Handle registrations: the handle as registered and the device it was
    // opened on. The registration outlives the handle.
    HANDLE deviceHandle = nullptr;
    // Matched against the event's instance id with an ASCII case-insensitive compare, so "ROOT\X"
    // and "root\x" are the same device.
    std::wstring instanceId;
    // Its own handle value, filled once inserted.
    HDEVNOTIFY value = nullptr;
};

// Every field is read or written only under mutex. Deliveries copy what they need and release the
// lock before calling a service.
struct Registry {
    std::mutex mutex;
    // Expired entries are pruned only when the next registration is added.
    std::vector<std::weak_ptr<Registration>> registrations;  // in the order they were made
    // Counts only successful RegisterDeviceNotificationW and UnregisterDeviceNotification calls.
    DeviceNotificationCalls calls;
    // One entry per service delivery, whatever the service answered, until
    // ResetDeviceEventHistory.
    std::vector<DeviceEventDelivery> history;
    // Held through a shared_ptr so RunHook can take a copy under the lock and call it afterwards.
    // Replacing the hook then cannot destroy a function that is still running.
    std::shared_ptr<std::function<void(const char*, HDEVNOTIFY)>> hook;
};
Registry& TheRegistry() {
    static auto* registry = new Registry;  // never destroyed: threads may outlive main
    return *registry;
}

// One device event at a time, as the Plug and Play manager sends them.
std::mutex& EventSerialisation() {
    // Every public announce and removal entry point holds this for its whole run. The query and
    // completion steps of one removal therefore see no other device event in between. Like the
    // registry, it is deliberately never destroyed.
    static auto* mutex = new std::mutex;
    return *mutex;
}

// The hook is called with registry.mutex released, so it may itself call functions that take that
// non-recursive mutex without deadlocking.
void RunHook(const char* call, HDEVNOTIFY handle) {
    std::shared_ptr<std::function<void(const char*, HDEVNOTIFY)>> hook;
    {
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        hook = registry.hook;
    }
    if (hook) (*hook)(call, handle);
}

// The registrations still open, in registration order.
std::vector<std::shared_ptr<Registration>> LiveRegistrations() {
    // Locking each weak pointer under the mutex yields strong references. Callers can then deliver
    // without the registry lock, and no registration is destroyed mid-delivery. An entry may still
    // have been unregistered meanwhile, which StillRegistered checks.
    std::vector<std::shared_ptr<Registration>> live;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    for (const auto& weak : registry.registrations) {
        if (auto registration = weak.lock()) live.push_back(std::move(registration));
    }
    return live;
}

// Whether the registration's handle is still open: an unregistered one gets
// nothing more, even when the event was already under way.
bool StillRegistered(const Registration& registration) {
    // After UnregisterDeviceNotification removes the handle, the lookup no longer yields this
    // object, so the comparison fails. It also fails if the value has been reused for another
    // object.
    return ReferenceHandle(registration.value).get() == &registration;
}

// Fills in the process and event type, then waits for the service handler's result. The result is
// appended to history under the lock and returned so query callers can test for
// BROADCAST_QUERY_DENY.
DWORD Deliver(Registration& registration, DWORD eventType, void* record, DeviceEventDelivery delivery) {
    delivery.processId = registration.service->processId;
    delivery.eventType = eventType;
    delivery.result = DeliverServiceControl(*registration.service, SERVICE_CONTROL_DEVICEEVENT, eventType, record);
    const DWORD result = delivery.result;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.history.push_back(std::move(delivery));
    return result;
}

// Only the two query events map to query actions. Every other event type, in practice
// DBT_DEVICEREMOVECOMPLETE, maps to the remove-complete action.
CM_NOTIFY_ACTION HandleAction(DWORD eventType) {
    switch (eventType) {
        case DBT_DEVICEQUERYREMOVE:
            return CM_NOTIFY_ACTION_DEVICEQUERYREMOVE;
        case DBT_DEVICEQUERYREMOVEFAILED:
            return CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED;
        default:
            return CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE;
    }
}

// Returns whether any recipient answered BROADCAST_QUERY_DENY (or, for a
// Configuration Manager callback, an error).
bool DeliverHandleEvent(const std::wstring& instanceId, DWORD eventType) {
    // Configuration Manager callbacks are notified first, then services in registration order. A
    // denial does not stop the loop: every matching recipient still gets the event, and denials
    // are only ORed together.
    bool denied = DeliverCmHandleEvent(instanceId, HandleAction(eventType));
    for (const auto& registration : LiveRegistrations()) {
        if (registration->deviceType != DBT_DEVTYP_HANDLE ||
            !EqualsIgnoringAsciiCase(registration->instanceId, instanceId) || !StillRegistered(*registration)) {
            continue;
        }
        // Built fresh and zeroed for each recipient. It carries back the device handle that
        // recipient registered and its own notification handle.
        DEV_BROADCAST_HANDLE record;
        memset(&record, 0, sizeof(record));
        record.dbch_size = sizeof(record);
        record.dbch_devicetype = DBT_DEVTYP_HANDLE;
        record.dbch_handle = registration->deviceHandle;
        record.dbch_hdevnotify = registration->value;
        record.dbch_nameoffset = -1;
        DeviceEventDelivery delivery;
        delivery.deviceType = DBT_DEVTYP_HANDLE;
        delivery.handle = record.dbch_handle;
        delivery.notify = record.dbch_hdevnotify;
        // The deny test applies to every event type, but only QueryRemoval uses the answer.
        // CompleteRemoval discards it.
        if (Deliver(*registration, eventType, &record, std::move(delivery)) == BROADCAST_QUERY_DENY) denied = true;
    }
    return denied;
}

// An interface record sized exactly for its name: what a handler reads past
// the terminator is outside the allocation.
struct InterfaceRecord {
    // Owns the record's bytes; the record is valid as long as this object lives.
    std::unique_ptr<unsigned char[]> bytes;
    DEV_BROADCAST_DEVICEINTERFACE_W* record() { return reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.get()); }
};

InterfaceRecord MakeInterfaceRecord(const DeviceInterfaceInfo& interface) {
    // For a 10-character path with 2-byte WCHAR, size is the offset of dbcc_name plus 22 bytes: 10
    // characters and the terminator. dbcc_size reports exactly this.
    const size_t size =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (interface.path.size() + 1) * sizeof(WCHAR);
    InterfaceRecord made{std::make_unique<unsigned char[]>(size)};  // zero-filled
    DEV_BROADCAST_DEVICEINTERFACE_W* record = made.record();
    record->dbcc_size = static_cast<DWORD>(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = interface.category;
    // Copies the terminator as well, filling the allocation to its end.
    memcpy(record->dbcc_name, interface.path.c_str(), (interface.path.size() + 1) * sizeof(WCHAR));
    return made;
}

// Returns the number of deliveries: whatever DeliverCmInterfaceEvent reports, plus one per service
// reached. Arrival skips disabled interfaces, while removal goes to all interfaces. The
// registration list is re-read per interface, and each service gets its own freshly built record.
int DeliverInterfaceEvents(const std::vector<DeviceInterfaceInfo>& interfaces, DWORD eventType) {
    int delivered = 0;
    for (const auto& interface : interfaces) {
        if (eventType == DBT_DEVICEARRIVAL && !interface.enabled) continue;
        delivered += DeliverCmInterfaceEvent(interface.category, interface.path,
                                             eventType == DBT_DEVICEARRIVAL ? CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL
                                                                            : CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL);
        for (const auto& registration : LiveRegistrations()) {
            if (registration->deviceType != DBT_DEVTYP_DEVICEINTERFACE) continue;
            if (!registration->allInterfaceClasses && !IsEqualGUID(registration->classGuid, interface.category)) {
                continue;
            }
            if (!StillRegistered(*registration)) continue;
            InterfaceRecord record = MakeInterfaceRecord(interface);
            DeviceEventDelivery delivery;
            delivery.deviceType = DBT_DEVTYP_DEVICEINTERFACE;
            delivery.name = interface.path;
            delivery.classGuid = interface.category;
            Deliver(*registration, eventType, record.record(), std::move(delivery));
            ++delivered;
        }
    }
    return delivered;
}

// Takes the first case-insensitive match and moves its info out of the element returned by
// SnapshotDevices. found is left untouched when nothing matches.
bool FindDevice(const std::wstring& instanceId, DeviceInfo* found) {
    for (auto& stored : SnapshotDevices()) {
        if (EqualsIgnoringAsciiCase(stored.info.instanceId, instanceId)) {
            *found = std::move(stored.info);
            return true;
        }
    }
    return false;
}

// Handle recipients hear first, then interface recipients, and only then is the device removed
// from the tree. handlesStillOpen counts files still open on it after removal. Denials are ignored
// because completion cannot be vetoed.
RemovalResult CompleteRemoval(const DeviceInfo& device) {
    DeliverHandleEvent(device.instanceId, DBT_DEVICEREMOVECOMPLETE);
    DeliverInterfaceEvents(device.interfaces, DBT_DEVICEREMOVECOMPLETE);
    RemovalResult result;
    result.removed = RemoveDevice(device.instanceId);
    result.handlesStillOpen = OpenDeviceFilesOn(device.instanceId);
    return result;
}

// Sets the last error and yields null, so each failure path in registration is a single return.
HDEVNOTIFY FailRegistration(DWORD error) {
    SetLastErrorValue(error);
    return nullptr;
}

}  // namespace

// Returns 0 for an unknown device. Otherwise it returns the delivery count for its enabled
// interfaces. Arrival sends no handle events.
int AnnounceDeviceArrival(const std::wstring& instanceId) {
    std::lock_guard serial(EventSerialisation());
    DeviceInfo device;
    if (!FindDevice(instanceId, &device)) return 0;
    return DeliverInterfaceEvents(device.interfaces, DBT_DEVICEARRIVAL);
}

std::future<int> AnnounceDeviceArrivalAsync(std::wstring instanceId) {
    // The id is moved into the task so the caller's string need not outlive it. Destroying the
    // returned future waits for the task to finish.
    return std::async(std::launch::async, [id = std::move(instanceId)] { return AnnounceDeviceArrival(id); });
}

// Returns -1 when EnableInterface fails, which keeps that case apart from 0 deliveries. Only the
// one enabled interface is announced.
int AnnounceInterfaceArrival(const std::wstring& instanceId, size_t index) {
    std::lock_guard serial(EventSerialisation());
    DeviceInterfaceInfo interface;
    if (!EnableInterface(instanceId, index, &interface)) return -1;
    return DeliverInterfaceEvents({interface}, DBT_DEVICEARRIVAL);
}

namespace {

// The query half of a removal; true when every recipient consented and, once
// all have answered, no handle to the device is open any more (Windows fails
// the removal of a device that is still open; the owners that watch the
// handle close it on the query). A consented device is then on its way out
// and no longer present.
bool QueryRemoval(const DeviceInfo& device, bool vetoedByOtherProgram, RemovalResult* result) {
    // Only handle registrations are asked; interface registrations hear nothing on a query. Open
    // files are counted after every answer, so a recipient that closes its handle during the query
    // does not block removal. Example: one service denies, so vetoedByRecipient is true and
    // QUERYREMOVEFAILED goes to the same recipients, including the denier.
    const bool denied = DeliverHandleEvent(device.instanceId, DBT_DEVICEQUERYREMOVE);
    result->vetoedByRecipient = denied;
    result->handlesOpenAtQuery = OpenDeviceFilesOn(device.instanceId);
    if (vetoedByOtherProgram || denied || result->handlesOpenAtQuery > 0) {
        DeliverHandleEvent(device.instanceId, DBT_DEVICEQUERYREMOVEFAILED);
        return false;
    }
    // The device stays in the tree until CompleteRemoval; it is only marked absent here.
    SetDevicePresent(device.instanceId, false);
    return true;
}

}  // namespace

// An unknown device yields a default-constructed result. Query and completion run under one hold
// of the serialisation lock.
RemovalResult RequestDeviceRemoval(const std::wstring& instanceId, bool vetoedByOtherProgram) {
    std::lock_guard serial(EventSerialisation());
    DeviceInfo device;
    if (!FindDevice(instanceId, &device)) return {};
    RemovalResult result;
    if (!QueryRemoval(device, vetoedByOtherProgram, &result)) return result;
    return CompleteRemoval(device);
}

// Runs only the query half. The lock is released before CompleteDeviceRemoval, so other device
// events may run between the two calls.
RemovalResult QueryDeviceRemoval(const std::wstring& instanceId, bool vetoedByOtherProgram) {
    std::lock_guard serial(EventSerialisation());
    DeviceInfo device;
    RemovalResult result;
    if (FindDevice(instanceId, &device)) QueryRemoval(device, vetoedByOtherProgram, &result);
    return result;
}

// Does not check that a query preceded it, so it behaves like SurpriseRemoveDevice.
RemovalResult CompleteDeviceRemoval(const std::wstring& instanceId) {
    std::lock_guard serial(EventSerialisation());
    DeviceInfo device;
    if (!FindDevice(instanceId, &device)) return {};
    return CompleteRemoval(device);
}

std::future<RemovalResult> RequestDeviceRemovalAsync(std::wstring instanceId, bool vetoedByOtherProgram) {
    return std::async(std::launch::async, [id = std::move(instanceId), vetoedByOtherProgram] {
        return RequestDeviceRemoval(id, vetoedByOtherProgram);
    });
}

// No query is sent; recipients receive only DBT_DEVICEREMOVECOMPLETE.
RemovalResult SurpriseRemoveDevice(const std::wstring& instanceId) {
    std::lock_guard serial(EventSerialisation());
    DeviceInfo device;
    if (!FindDevice(instanceId, &device)) return {};
    return CompleteRemoval(device);
}

std::future<RemovalResult> SurpriseRemoveDeviceAsync(std::wstring instanceId) {
    return std::async(std::launch::async, [id = std::move(instanceId)] { return SurpriseRemoveDevice(id); });
}

// Reduces a surprise removal to whether the device left the tree.
bool AnnounceDeviceRemoval(const std::wstring& instanceId) { return SurpriseRemoveDevice(instanceId).removed; }

// Returns a copy taken under the lock.
std::vector<DeviceEventDelivery> DeviceEventHistory() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.history;
}

void ResetDeviceEventHistory() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.history.clear();
}

std::vector<DeviceNotificationInfo> DeviceNotificationRegistrations() {
    std::vector<DeviceNotificationInfo> infos;
    for (const auto& registration : LiveRegistrations()) {
        // Skips registrations already unregistered but still kept alive by a running delivery
        // loop.
        if (!StillRegistered(*registration)) continue;
        infos.push_back({registration->service->processId, registration->value, registration->deviceType,
                         registration->allInterfaceClasses, registration->classGuid, registration->deviceHandle,
                         registration->instanceId});
    }
    return infos;
}

DeviceNotificationCalls DeviceNotifications() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.calls;
}

void ResetDeviceNotificationCalls() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.calls = {};
}

void SetDeviceNotificationHook(std::function<void(const char*, HDEVNOTIFY)> hook) {
    // An empty function stores null, so RunHook does nothing. After the swap the old hook sits in
    // stored. stored is declared before the lock, so it is destroyed after the lock is released.
    auto stored = hook ? std::make_shared<std::function<void(const char*, HDEVNOTIFY)>>(std::move(hook)) : nullptr;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.hook.swap(stored);
}

}  // namespace kwin

// Only services receive notifications here (DEVICE_NOTIFY_SERVICE_HANDLE);
// a window recipient is refused with ERROR_INVALID_PARAMETER.
extern "C" HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    using kwin::FailRegistration;
    try {
        // Runs before any check, so it fires on failing calls too, with a null handle.
        kwin::RunHook("register", nullptr);
        if (kwin::ShouldFail("RegisterDeviceNotificationW")) return nullptr;
        // A window recipient lacks DEVICE_NOTIFY_SERVICE_HANDLE and is refused here.
        if ((Flags & ~kwin::kKnownFlags) != 0 || (Flags & DEVICE_NOTIFY_SERVICE_HANDLE) == 0) {
            return FailRegistration(ERROR_INVALID_PARAMETER);
        }
        // The recipient must be a service status handle known to the service manager. This is
        // checked before the filter is looked at.
        auto service = kwin::FindServiceConnection(static_cast<SERVICE_STATUS_HANDLE>(hRecipient));
        if (!service) return FailRegistration(ERROR_INVALID_HANDLE);
        if (!NotificationFilter) return FailRegistration(ERROR_INVALID_PARAMETER);

        const auto* header = static_cast<const DEV_BROADCAST_HDR*>(NotificationFilter);
        // Checking the header size before reading type-specific fields keeps the reads within what
        // the caller declared.
        if (header->dbch_size < sizeof(DEV_BROADCAST_HDR)) return FailRegistration(ERROR_INVALID_DATA);
        auto registration = std::make_shared<kwin::Registration>();
        registration->service = std::move(service);
        registration->deviceType = header->dbch_devicetype;
        switch (header->dbch_devicetype) {
            case DBT_DEVTYP_DEVICEINTERFACE: {
                if (header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
                    return FailRegistration(ERROR_INVALID_DATA);
                }
                const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
                registration->allInterfaceClasses = (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
                registration->classGuid = filter->dbcc_classguid;
                break;
            }
            case DBT_DEVTYP_HANDLE: {
                // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES is accepted only with an interface filter.
                if (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) return FailRegistration(ERROR_INVALID_PARAMETER);
                if (header->dbch_size < sizeof(DEV_BROADCAST_HANDLE)) return FailRegistration(ERROR_INVALID_DATA);
                const auto* filter = static_cast<const DEV_BROADCAST_HANDLE*>(NotificationFilter);
                // The handle must be an open device file. Its instance id is resolved now, so
                // matching still works after the handle is closed.
                if (filter->dbch_handle == INVALID_HANDLE_VALUE ||
                    !kwin::DeviceFileInstanceId(filter->dbch_handle, &registration->instanceId)) {
                    return FailRegistration(ERROR_INVALID_HANDLE);
                }
                registration->deviceHandle = filter->dbch_handle;
                break;
            }
            default:
                return FailRegistration(ERROR_INVALID_PARAMETER);
        }

        // The handle table takes the owning reference. UnregisterDeviceNotification drops it by
        // removing the handle.
        HANDLE value = kwin::InsertHandle(registration);
        if (!value) return FailRegistration(ERROR_NOT_ENOUGH_MEMORY);
        // Set before the registry publishes it to the deliveries.
        registration->value = value;
        kwin::Registry& registry = kwin::TheRegistry();
        // If growing the vector throws, the handle is removed again, so no handle is left behind
        // for a registration the registry never saw.
        try {
            std::lock_guard lock(registry.mutex);
            // Forget the unregistered ones before growing.
            std::erase_if(registry.registrations, [](const auto& weak) { return weak.expired(); });
            registry.registrations.push_back(registration);
            ++registry.calls.registered;
        } catch (const std::bad_alloc&) {
            kwin::RemoveHandle(value);
            return FailRegistration(ERROR_NOT_ENOUGH_MEMORY);
        }
        // By now the registration is visible to deliveries.
        kwin::RunHook("registered", value);
        kwin::SetLastErrorValue(ERROR_SUCCESS);
        return value;
    } catch (const std::bad_alloc&) {
        return FailRegistration(ERROR_NOT_ENOUGH_MEMORY);
    }
}

extern "C" BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    try {
        // A bad_alloc from the hook is swallowed so unregistration still proceeds.
        kwin::RunHook("unregister", Handle);
    } catch (const std::bad_alloc&) {
    }
    if (kwin::ShouldFail("UnregisterDeviceNotification")) return FALSE;
    // The type check stops another kind of object's handle from being removed. Once removed, the
    // registry entry expires when no delivery loop holds it. A loop already running skips it
    // through StillRegistered.
    if (!kwin::ReferenceHandleAs<kwin::Registration>(Handle, kwin::ObjectType::Notification) ||
        !kwin::RemoveHandle(Handle)) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    kwin::Registry& registry = kwin::TheRegistry();
    std::lock_guard lock(registry.mutex);
    ++registry.calls.unregistered;
    return TRUE;
}
