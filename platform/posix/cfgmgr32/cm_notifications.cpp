// CM_Register_Notification and CM_Unregister_Notification: the simulated
// cfgmgr32.dll. A registration is a handle of the machine's table (so a test
// sees one left open); callbacks run on the thread that delivers the event,
// never with a lock of the stand-in held. Unregistering waits until no
// callback of the registration runs any more, as Windows does; doing so from
// inside that registration's own callback would wait for ever on Windows, so
// here it ends the process with a message.
#include "platform/posix/cfgmgr32/cm_notifications.h"

#include "platform/posix/devices/device_tree.h"
#include "platform/posix/base/faults.h"
#include "platform/posix/machine/kernel_pnp.h"
#include "platform/posix/base/object.h"

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kwin {
namespace {

// A registration lives in the machine's handle table as a Notification object. Its filter fields
// are filled in before the handle is published and are never changed after that. The mutex guards
// only delivering and closed.
struct CmRegistration final : KernelObject {
    CmRegistration() : KernelObject(ObjectType::Notification) {}
    // Only handle registrations fill instanceId, so an interface registration reports an empty ID
    // here.
    std::wstring DeviceInstanceId() const override { return instanceId; }

    // The type decides which delivery looks at this registration. Interface registrations match by
    // class GUID, or any class when allInterfaceClasses is set; handle registrations match by
    // instanceId, compared ignoring ASCII case.
    CM_NOTIFY_FILTER_TYPE type = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    bool allInterfaceClasses = false;
    GUID classGuid{};
    // The device file handle from the filter. Its instance ID is resolved once at registration, so
    // matching later uses the string and never touches this handle again.
    HANDLE target = nullptr;
    std::wstring instanceId;
    PCM_NOTIFY_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    // The handle InsertHandle returned, handed to every callback as its HCMNOTIFICATION. It is set
    // before the registration joins the registry, so a delivery never passes a null value.
    HANDLE value = nullptr;

    // Callbacks under way, and the threads running them.
    std::mutex mutex;
    // Notified after each callback ends, so an unregister waiting for delivering to empty rechecks
    // it.
    std::condition_variable idle;
    // One entry per callback under way, holding the ID of the thread running it. std::erase
    // afterwards removes every entry equal to that ID.
    std::vector<DWORD> delivering;
    // Set by unregistering. From then on Call skips the callback and reports ERROR_SUCCESS, so a
    // closed handle registration never vetoes.
    bool closed = false;
};

// Holds weak pointers, so the handle table's reference alone keeps a registration alive.
// moduleReferences counts the LoadLibraryW references to the simulated DLL.
struct CmRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<CmRegistration>> registrations;
    int moduleReferences = 0;
};
CmRegistry& TheCmRegistry() {
    static auto* registry = new CmRegistry;  // never destroyed: threads may outlive main
    return *registry;
}

// Only its address is used: it gives the module handle a unique, non-null value that is stable for
// the life of the process.
const char cfgmgr32Image = 0;

// Copies strong references under the registry lock and returns with the lock released. Callbacks
// therefore run without it, and a callback may register or unregister. Expired entries are skipped
// here and pruned only when a new registration is added.
std::vector<std::shared_ptr<CmRegistration>> LiveCmRegistrations() {
    std::vector<std::shared_ptr<CmRegistration>> live;
    CmRegistry& registry = TheCmRegistry();
    std::lock_guard lock(registry.mutex);
    for (const auto& weak : registry.registrations) {
        if (auto registration = weak.lock()) live.push_back(std::move(registration));
    }
    return live;
}

// Runs the callback unless the registration was closed; its answer.
DWORD Call(CmRegistration& registration, CM_NOTIFY_ACTION action, CM_NOTIFY_EVENT_DATA* data, DWORD size) {
    // The thread is recorded before the callback runs. An unregister that sets closed before this
    // point makes the callback be skipped; one that sets it after waits until the callback
    // returns.
    const DWORD self = GetCurrentThreadId();
    {
        std::lock_guard lock(registration.mutex);
        if (registration.closed) return ERROR_SUCCESS;
        registration.delivering.push_back(self);
    }
    const DWORD answer = registration.callback(static_cast<HCMNOTIFICATION>(registration.value), registration.context,
                                               action, data, size);
    {
        std::lock_guard lock(registration.mutex);
        std::erase(registration.delivering, self);
    }
    // Notified outside the lock; the waiter's predicate reads delivering again under the mutex.
    registration.idle.notify_all();
    return answer;
}

CONFIGRET FailWith(CONFIGRET result) { return result; }

}  // namespace

HMODULE Cfgmgr32Module() { return reinterpret_cast<HMODULE>(const_cast<char*>(&cfgmgr32Image)); }

// Takes the part after the last backslash or slash and accepts "cfgmgr32" or "cfgmgr32.dll",
// ignoring ASCII case. For example, L"C:\\Windows\\System32\\CFGMGR32.DLL" gives the base
// "CFGMGR32.DLL" and returns true, while "cfgmgr32.dll.bak" returns false.
bool NamesCfgmgr32(LPCWSTR name) {
    if (!name) return false;
    const WCHAR* base = name;
    for (const WCHAR* p = name; *p; ++p) {
        if (*p == L'\\' || *p == L'/') base = p + 1;
    }
    return EqualsIgnoringAsciiCase(base, L"cfgmgr32") || EqualsIgnoringAsciiCase(base, L"cfgmgr32.dll");
}

void AddCfgmgr32Reference() {
    CmRegistry& registry = TheCmRegistry();
    std::lock_guard lock(registry.mutex);
    ++registry.moduleReferences;
}

// Returns false instead of going below zero, so an extra release leaves the count at 0.
bool ReleaseCfgmgr32Reference() {
    CmRegistry& registry = TheCmRegistry();
    std::lock_guard lock(registry.mutex);
    if (registry.moduleReferences == 0) return false;
    --registry.moduleReferences;
    return true;
}

int Cfgmgr32References() {
    CmRegistry& registry = TheCmRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.moduleReferences;
}

// Every matching registration is called, even after one has answered with an error. With no match
// the result is false.
bool DeliverCmHandleEvent(const std::wstring& instanceId, CM_NOTIFY_ACTION action) {
    bool denied = false;
    for (const auto& registration : LiveCmRegistrations()) {
        if (registration->type != CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE ||
            !EqualsIgnoringAsciiCase(registration->instanceId, instanceId)) {
            continue;
        }
        // The buffer is zeroed so unused fields read as 0. A NameOffset of -1 marks an event that
        // carries no custom name.
        CM_NOTIFY_EVENT_DATA data;
        memset(&data, 0, sizeof(data));
        data.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
        data.u.DeviceHandle.NameOffset = -1;
        if (Call(*registration, action, &data, sizeof(data)) != ERROR_SUCCESS) denied = true;
    }
    return denied;
}

// Counts the matching registrations, including closed ones whose callback Call skipped. The
// callbacks' answers are ignored.
int DeliverCmInterfaceEvent(const GUID& category, const std::wstring& path, CM_NOTIFY_ACTION action) {
    int delivered = 0;
    for (const auto& registration : LiveCmRegistrations()) {
        if (registration->type != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) continue;
        if (!registration->allInterfaceClasses && !IsEqualGUID(registration->classGuid, category)) continue;
        // Sized exactly for the name.
        const size_t size = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) +
                            (path.size() + 1) * sizeof(WCHAR);
        std::vector<unsigned char> bytes(size < sizeof(CM_NOTIFY_EVENT_DATA) ? sizeof(CM_NOTIFY_EVENT_DATA) : size);
        auto* data = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(bytes.data());
        data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        data->u.DeviceInterface.ClassGuid = category;
        memcpy(data->u.DeviceInterface.SymbolicLink, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        Call(*registration, action, data, static_cast<DWORD>(size));
        ++delivered;
    }
    return delivered;
}

}  // namespace kwin

namespace {

// Checks run in this order: the injected failure, null pointers, then clearing *notify, then
// cbSize and Reserved, then the filter-specific fields. Every later failure therefore leaves
// *notify null, and an allocation failure anywhere becomes CR_OUT_OF_MEMORY.
CONFIGRET WINAPI CmRegisterNotification(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                                        PHCMNOTIFICATION notify) {
    using kwin::FailWith;
    try {
        if (kwin::ShouldFail("CM_Register_Notification")) return CR_FAILURE;
        if (!filter || !callback || !notify) return FailWith(CR_INVALID_POINTER);
        *notify = nullptr;
        if (filter->cbSize != sizeof(CM_NOTIFY_FILTER) || filter->Reserved != 0) return FailWith(CR_INVALID_DATA);
        auto registration = std::make_shared<kwin::CmRegistration>();
        registration->type = filter->FilterType;
        registration->callback = callback;
        registration->context = context;
        switch (filter->FilterType) {
            case CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE:
                // ALL_INTERFACE_CLASSES is the only flag accepted. ClassGuid is still stored when
                // the flag is set, but matching ignores it.
                if ((filter->Flags & ~CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0) return CR_INVALID_DATA;
                registration->allInterfaceClasses = (filter->Flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0;
                registration->classGuid = filter->u.DeviceInterface.ClassGuid;
                break;
            case CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE:
                if (filter->Flags != 0) return CR_INVALID_DATA;
                registration->target = filter->u.DeviceHandle.hTarget;
                // The target must be an open device file; its instance ID is copied into the
                // registration now.
                if (!kwin::DeviceFileInstanceId(registration->target, &registration->instanceId)) {
                    return CR_INVALID_DATA;
                }
                break;
            default:
                return CR_INVALID_DATA;
        }
        HANDLE value = kwin::InsertHandle(registration);
        if (!value) return CR_OUT_OF_MEMORY;
        registration->value = value;
        kwin::CmRegistry& registry = kwin::TheCmRegistry();
        {
            std::lock_guard lock(registry.mutex);
            // Dead weak entries are dropped here so the list does not grow with every unregistered
            // registration.
            std::erase_if(registry.registrations, [](const auto& weak) { return weak.expired(); });
            registry.registrations.push_back(registration);
        }
        *notify = static_cast<HCMNOTIFICATION>(value);
        return CR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return CR_OUT_OF_MEMORY;
    }
}

// The handle is removed first, so a second unregister of the same value gets CR_INVALID_POINTER.
// The local shared_ptr keeps the registration alive while the call waits for running callbacks.
CONFIGRET WINAPI CmUnregisterNotification(HCMNOTIFICATION notify) {
    auto registration = kwin::ReferenceHandleAs<kwin::CmRegistration>(notify, kwin::ObjectType::Notification);
    if (!registration || !kwin::RemoveHandle(notify)) return CR_INVALID_POINTER;
    std::unique_lock lock(registration->mutex);
    registration->closed = true;
    const DWORD self = GetCurrentThreadId();
    for (DWORD thread : registration->delivering) {
        if (thread == self) {
            fprintf(stderr, "CM_Unregister_Notification called from the registration's own callback: "
                            "it would wait for itself for ever\n");
            std::abort();
        }
    }
    // closed is already set under the same mutex, so no new callback starts; this waits only for
    // those already recorded in delivering.
    registration->idle.wait(lock, [&] { return registration->delivering.empty(); });
    return CR_SUCCESS;
}

}  // namespace

namespace kwin {

// Names are compared exactly and case-sensitively, and name must be non-null for strcmp. Each
// function pointer passes through void (*)() before becoming a FARPROC.
FARPROC Cfgmgr32Export(LPCSTR name) {
    if (strcmp(name, "CM_Register_Notification") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CmRegisterNotification));
    }
    if (strcmp(name, "CM_Unregister_Notification") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CmUnregisterNotification));
    }
    return nullptr;
}

}  // namespace kwin
