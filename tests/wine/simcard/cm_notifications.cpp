// CM_Register_Notification and CM_Unregister_Notification of the simulated
// machine: what the driver's run-time lookup in cfgmgr32.dll finds in the
// simcard build (device_layer.h redirects GetProcAddress; every other module
// and name goes to the system). It serves registrations on a file of the
// simulated card (CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE) and on interface
// classes (CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE), with Windows' rules:
//
// - a registration is a handle of the process (an event that nobody sets),
//   so that one left open shows in the process's handle count;
// - callbacks run on the machine's thread that delivers the event, never the
//   caller's, and never with a lock of the machine held;
// - CM_Unregister_Notification waits until no callback of the registration
//   runs any more; doing so from inside that registration's own callback
//   would wait for ever on Windows, so here it ends the process with a message.
#include "tests/wine/simcard/machine.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace korvex::simcard {
namespace {

struct Registration {
    CM_NOTIFY_FILTER_TYPE type = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    bool allInterfaceClasses = false;
    GUID classGuid{};
    const sim::Card* card = nullptr;  // handle registrations: the card the file is on
    PCM_NOTIFY_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    HANDLE value = nullptr;

    // Callbacks under way, and the threads running them. The system's own
    // lock and condition variable: the C++ library's would make the thread
    // library keep handles for the life of a host thread that first waits
    // here, which the host would see as handles the driver left open.
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE idle = CONDITION_VARIABLE_INIT;
    std::vector<DWORD> delivering;
    bool closed = false;
};

class Exclusive {
public:
    explicit Exclusive(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Exclusive() { ReleaseSRWLockExclusive(&lock_); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    SRWLOCK& lock_;
};

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Registration>> registrations;
};
Registry& TheRegistry() {
    static auto* registry = new Registry;  // never destroyed, as the machine
    return *registry;
}

std::vector<std::shared_ptr<Registration>> Registrations() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.registrations;
}

// Runs the callback unless the registration was closed; its answer.
DWORD Call(Registration& registration, CM_NOTIFY_ACTION action, CM_NOTIFY_EVENT_DATA* data, DWORD size) {
    const DWORD self = GetCurrentThreadId();
    {
        Exclusive lock(registration.lock);
        if (registration.closed) return ERROR_SUCCESS;
        registration.delivering.push_back(self);
    }
    const DWORD answer =
        registration.callback(static_cast<HCMNOTIFICATION>(registration.value), registration.context, action, data, size);
    {
        Exclusive lock(registration.lock);
        std::erase(registration.delivering, self);
    }
    WakeAllConditionVariable(&registration.idle);
    return answer;
}

CONFIGRET WINAPI RegisterNotification(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                                      PHCMNOTIFICATION notify) {
    try {
        if (filter == nullptr || callback == nullptr || notify == nullptr) return CR_INVALID_POINTER;
        *notify = nullptr;
        if (filter->cbSize != sizeof(CM_NOTIFY_FILTER) || filter->Reserved != 0) return CR_INVALID_DATA;
        auto registration = std::make_shared<Registration>();
        registration->type = filter->FilterType;
        registration->callback = callback;
        registration->context = context;
        switch (filter->FilterType) {
            case CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE:
                if ((filter->Flags & ~CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0) return CR_INVALID_DATA;
                registration->allInterfaceClasses = (filter->Flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0;
                registration->classGuid = filter->u.DeviceInterface.ClassGuid;
                break;
            case CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE: {
                if (filter->Flags != 0) return CR_INVALID_DATA;
                // The machine knows the devices of its own card only.
                Machine& machine = Machine::Get();
                Machine::File file;
                std::lock_guard lock(machine.mutex());
                if (!machine.FileOf(filter->u.DeviceHandle.hTarget, &file)) return CR_INVALID_DATA;
                registration->card = file.card;
                break;
            }
            default:
                return CR_INVALID_DATA;
        }
        registration->value = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (registration->value == nullptr) return CR_OUT_OF_MEMORY;
        Registry& registry = TheRegistry();
        {
            std::lock_guard lock(registry.mutex);
            registry.registrations.push_back(registration);
        }
        *notify = static_cast<HCMNOTIFICATION>(registration->value);
        return CR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return CR_OUT_OF_MEMORY;
    }
}

CONFIGRET WINAPI UnregisterNotification(HCMNOTIFICATION notify) {
    std::shared_ptr<Registration> registration;
    {
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        for (auto it = registry.registrations.begin(); it != registry.registrations.end(); ++it) {
            if ((*it)->value == static_cast<HANDLE>(notify)) {
                registration = *it;
                registry.registrations.erase(it);
                break;
            }
        }
    }
    if (registration == nullptr || notify == nullptr) return CR_INVALID_POINTER;
    {
        Exclusive lock(registration->lock);
        registration->closed = true;
        const DWORD self = GetCurrentThreadId();
        for (DWORD thread : registration->delivering) {
            if (thread == self) {
                std::fprintf(stderr, "CM_Unregister_Notification called from the registration's own callback: "
                                     "it would wait for itself for ever\n");
                std::abort();
            }
        }
        while (!registration->delivering.empty()) {
            SleepConditionVariableSRW(&registration->idle, &registration->lock, INFINITE, 0);
        }
    }
    CloseHandle(registration->value);
    return CR_SUCCESS;
}

}  // namespace

FARPROC CmExport(HMODULE module, LPCSTR name) {
    // An ordinal is no name of ours.
    if (module == nullptr || reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF ||
        module != GetModuleHandleW(L"cfgmgr32.dll")) {
        return nullptr;
    }
    if (std::strcmp(name, "CM_Register_Notification") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&RegisterNotification));
    }
    if (std::strcmp(name, "CM_Unregister_Notification") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&UnregisterNotification));
    }
    return nullptr;
}

bool DeliverHandleEvent(const sim::Card* card, CM_NOTIFY_ACTION action) {
    bool vetoed = false;
    for (const auto& registration : Registrations()) {
        if (registration->type != CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE || registration->card != card) continue;
        CM_NOTIFY_EVENT_DATA data;
        std::memset(&data, 0, sizeof data);
        data.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
        data.u.DeviceHandle.NameOffset = -1;
        if (Call(*registration, action, &data, sizeof data) != ERROR_SUCCESS) vetoed = true;
    }
    return vetoed;
}

void DeliverInterfaceEvent(const GUID& category, const std::wstring& path, CM_NOTIFY_ACTION action) {
    // Sized exactly for the name: what a callback reads past it is outside the allocation.
    const size_t size =
        offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) + (path.size() + 1) * sizeof(WCHAR);
    for (const auto& registration : Registrations()) {
        if (registration->type != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) continue;
        if (!registration->allInterfaceClasses && !IsEqualGUID(registration->classGuid, category)) continue;
        std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size]());
        if (!bytes) continue;
        auto* data = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(bytes.get());
        data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        data->u.DeviceInterface.ClassGuid = category;
        std::memcpy(data->u.DeviceInterface.SymbolicLink, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        Call(*registration, action, data, static_cast<DWORD>(size));
    }
}

}  // namespace korvex::simcard
