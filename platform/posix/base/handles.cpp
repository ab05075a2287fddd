// The process's handle table and CloseHandle.
#include "platform/posix/base/faults.h"
#include "platform/posix/machine/kernel.h"
#include "platform/posix/base/object.h"
#include "platform/posix/base/process_object.h"

#include <mutex>
#include <new>
#include <vector>

namespace kwin {
namespace {

// Handle values are (slot + 1) * 4: never null, never a pseudo-handle.
constexpr uintptr_t kHandleStep = 4;

// Parallel vectors indexed by slot: slots holds the object (null when free), owners the process ID
// of whoever inserted it, and freeSlots the indices ready for reuse; an owners entry goes stale
// once its slot is freed and is rewritten on reuse.
struct HandleTable {
    std::mutex mutex;
    std::vector<std::shared_ptr<KernelObject>> slots;
    std::vector<DWORD> owners;  // process ID per slot
    std::vector<size_t> freeSlots;
};

HandleTable& Table() {
    static auto* table = new HandleTable;  // never destroyed: threads may outlive main
    return *table;
}

// The slot of an open handle; null when the value is not one.
// Call with the table locked.
std::shared_ptr<KernelObject>* SlotLocked(HandleTable& table, HANDLE handle) {
    // Undoes the encoding of InsertHandle: the value 8 maps to slot 1, while 0, 6 or a value past
    // the end maps to no slot.
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value % kHandleStep != 0) return nullptr;
    size_t index = value / kHandleStep - 1;
    if (index >= table.slots.size() || !table.slots[index]) return nullptr;
    return &table.slots[index];
}

// INVALID_HANDLE_VALUE, which is -1, and -2 are treated as pseudo-handles and never reach the
// table.
bool IsPseudoHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE /* current process */ || handle == reinterpret_cast<HANDLE>(-2);
}

}  // namespace

const char* ObjectTypeName(ObjectType type) {
    switch (type) {
        case ObjectType::Event: return "event";
        case ObjectType::Thread: return "thread";
        case ObjectType::DeviceFile: return "device file";
        case ObjectType::DeviceInfoList: return "device info list";
        case ObjectType::Process: return "process";
        case ObjectType::Token: return "token";
        case ObjectType::EventSource: return "event source";
        case ObjectType::Notification: return "device notification";
        case ObjectType::WindowStation: return "window station";
        case ObjectType::Desktop: return "desktop";
        case ObjectType::Other: return "other";
        // Count is not a real object type, so it falls through to "?".
        case ObjectType::Count: break;
    }
    return "?";
}

// A null object returns null without setting a last error.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    if (!object) return nullptr;
    // Read before taking the lock; it becomes the slot's owner for CloseHandlesOwnedBy and
    // OpenHandlesOf.
    const DWORD owner = CurrentProcessIdValue();
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    size_t index;
    try {
        // Reserving owners and freeSlots before slots grows means nothing has changed if any step
        // throws, and slots and owners stay the same length.
        if (table.freeSlots.empty()) {
            // Room for the slot's later return to the free list, so RemoveHandle never allocates.
            table.freeSlots.reserve(table.slots.size() + 1);
            table.owners.reserve(table.slots.size() + 1);
            table.slots.push_back(nullptr);
            table.owners.push_back(0);
            table.freeSlots.push_back(table.slots.size() - 1);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Free slots are reused last-freed first. In an empty table the first insert takes slot 0 and
    // returns 4; if handle 8 is then closed, the next insert returns 8 again.
    index = table.freeSlots.back();
    table.freeSlots.pop_back();
    table.slots[index] = std::move(object);
    table.owners[index] = owner;
    return reinterpret_cast<HANDLE>((index + 1) * kHandleStep);
}

// The caller gets its own reference, so the object outlives a CloseHandle that runs while the
// caller still holds it.
std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto* slot = SlotLocked(table, handle);
    return slot ? *slot : nullptr;
}

// Either every handle resolves, or none of out is left holding a reference.
bool ReferenceHandles(DWORD count, const HANDLE* handles, std::shared_ptr<KernelObject>* out) {
    HandleTable& table = Table();
    std::unique_lock lock(table.mutex);
    for (DWORD i = 0; i < count; ++i) {
        auto* slot = SlotLocked(table, handles[i]);
        if (!slot) {
            lock.unlock();  // dropping references may run destructors
            for (DWORD j = 0; j < i; ++j) out[j].reset();
            return false;
        }
        out[i] = *slot;
    }
    return true;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;  // released after the table is unlocked
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    // A handle that was already closed has a null slot here, so closing it twice fails on the
    // second call.
    auto* slot = SlotLocked(table, handle);
    if (!slot) return false;
    object = std::move(*slot);
    // This cannot allocate, because InsertHandle reserved freeSlots for every slot.
    table.freeSlots.push_back(static_cast<size_t>(slot - table.slots.data()));
    return true;
}

int CloseHandlesOwnedBy(DWORD processId) {
    std::vector<std::shared_ptr<KernelObject>> closed;  // released after the table is unlocked
    {
        HandleTable& table = Table();
        std::lock_guard lock(table.mutex);
        for (size_t i = 0; i < table.slots.size(); ++i) {
            // Freed slots keep their stale owner, so the null check must come first.
            if (!table.slots[i] || table.owners[i] != processId) continue;
            closed.push_back(std::move(table.slots[i]));
            table.freeSlots.push_back(i);
        }
    }
    // The closed objects are destroyed when closed goes out of scope, after the lock is released.
    return static_cast<int>(closed.size());
}

std::vector<OpenHandleInfo> OpenHandlesOf(DWORD processId) {
    // Copies of the references are taken under the lock, so type() and DeviceInstanceId() run
    // unlocked on objects that cannot be destroyed meanwhile.
    std::vector<std::pair<HANDLE, std::shared_ptr<KernelObject>>> owned;
    {
        HandleTable& table = Table();
        std::lock_guard lock(table.mutex);
        for (size_t i = 0; i < table.slots.size(); ++i) {
            if (table.slots[i] && table.owners[i] == processId) {
                owned.emplace_back(reinterpret_cast<HANDLE>((i + 1) * kHandleStep), table.slots[i]);
            }
        }
    }
    std::vector<OpenHandleInfo> infos;
    for (const auto& [handle, object] : owned) {
        infos.push_back({handle, ObjectTypeName(object->type()), object->DeviceInstanceId()});
    }
    return infos;
}

// Unlike OpenHandlesOf, this counts every process's handles and calls type() while holding the
// lock.
HandleCounts OpenHandles() {
    HandleCounts counts;
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    for (const auto& object : table.slots) {
        if (!object) continue;
        ++counts.total;
        switch (object->type()) {
            case ObjectType::Event: ++counts.events; break;
            case ObjectType::Thread: ++counts.threads; break;
            case ObjectType::DeviceFile: ++counts.deviceFiles; break;
            case ObjectType::DeviceInfoList: ++counts.deviceInfoLists; break;
            case ObjectType::Process: ++counts.processes; break;
            case ObjectType::Token: ++counts.tokens; break;
            case ObjectType::EventSource: ++counts.eventSources; break;
            case ObjectType::Notification: ++counts.notifications; break;
            case ObjectType::WindowStation: ++counts.windowStations; break;
            case ObjectType::Desktop: ++counts.desktops; break;
            default: ++counts.other; break;
        }
    }
    return counts;
}

}  // namespace kwin

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    // An injected failure wins even for a pseudo-handle or an invalid one.
    if (kwin::ShouldFail("CloseHandle")) return FALSE;
    if (kwin::IsPseudoHandle(hObject)) return TRUE;  // closing a pseudo-handle does nothing
    if (!kwin::RemoveHandle(hObject)) {
        // Closing an invalid handle is counted on the calling process when one is current, then
        // reported as ERROR_INVALID_HANDLE.
        if (kwin::ProcessObject* process = kwin::CurrentProcess()) ++process->invalidCloses;
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
