// SetupAPI over the simulated device tree: device lists, their devices and
// device interfaces, and the properties the product reads.
#include "platform/posix/setupapi/device_info_list.h"
#include "platform/posix/devices/device_tree.h"
#include "platform/posix/base/faults.h"

#include <cstring>
#include <new>

namespace {

using kwin::DeviceInfoList;
using kwin::ListedDevice;
using kwin::ListedInterface;

// Set whenever a caller's structure carries the wrong cbSize, or a buffer pointer is null while
// its stated size is not zero.
constexpr DWORD kErrorInvalidUserBuffer = 1784;
constexpr DWORD kSpintActive = 0x00000001;  // SP_DEVICE_INTERFACE_DATA.Flags of an enabled interface of a present device
// Interface references carry the device index in the upper half.
constexpr ULONG_PTR kInterfacesPerDevice = 0x10000;

// Sets the thread's last error and returns FALSE, so each failure path of the exported calls is a
// single return.
BOOL Fail(DWORD error) {
    kwin::SetLastErrorValue(error);
    return FALSE;
}

// Yields null when the handle is not in the table or names another kind of object. The shared_ptr
// keeps the list alive for the rest of the call, even if the handle is removed meanwhile.
std::shared_ptr<DeviceInfoList> ReferenceList(HDEVINFO handle) {
    return kwin::ReferenceHandleAs<DeviceInfoList>(handle, kwin::ObjectType::DeviceInfoList);
}

// The part of an instance ID before its first backslash ("PCI").
std::wstring EnumeratorOf(const std::wstring& instanceId) { return instanceId.substr(0, instanceId.find(L'\\')); }

// A null or empty enumerator matches every device. Otherwise it matches, ignoring ASCII case,
// either the whole instance ID or the part before its first backslash: "pci" matches
// "PCI\VEN_1\0". An ID with no backslash is compared whole both ways.
bool MatchesEnumerator(const std::wstring& instanceId, PCWSTR enumerator) {
    if (!enumerator || !*enumerator) return true;
    const std::wstring wanted(enumerator);
    return kwin::EqualsIgnoringAsciiCase(instanceId, wanted) ||
           kwin::EqualsIgnoringAsciiCase(EnumeratorOf(instanceId), wanted);
}

// Without DIGCF_PRESENT, SetupAPI lists every interface registered for a
// device, disabled ones too (left by an earlier driver, or not yet enabled):
// they are listed without SPINT_ACTIVE and cannot be opened.
bool HasInterfaceOf(const kwin::DeviceInfo& device, const GUID* category, bool presentOnly) {
    // A null category accepts any interface. With presentOnly, a disabled interface never counts.
    for (const auto& interface : device.interfaces) {
        if (presentOnly && !interface.enabled) continue;
        if (!category || IsEqualGUID(interface.category, *category)) return true;
    }
    return false;
}

// Copies the stored device into the list, which never changes afterwards. With presentOnly,
// disabled interfaces are dropped, so interface indexes in the list can differ from those in the
// tree.
ListedDevice ListDevice(const kwin::StoredDevice& stored, bool presentOnly) {
    ListedDevice listed;
    listed.instanceId = stored.info.instanceId;
    listed.hardwareIds = stored.info.hardwareIds;
    listed.devInst = stored.devInst;
    listed.present = stored.info.present;
    listed.hardwareIdQueryError = stored.info.hardwareIdQueryError;
    listed.hardwareIdReadError = stored.info.hardwareIdReadError;
    for (const auto& interface : stored.info.interfaces) {
        if (interface.enabled || !presentOnly) {
            listed.interfaces.push_back({interface.category, interface.path, interface.enabled});
        }
    }
    return listed;
}

// The device that an SP_DEVINFO_DATA from this list names; null (and the
// last error set) when it names none.
const ListedDevice* DeviceOf(const DeviceInfoList& list, const SP_DEVINFO_DATA* data) {
    if (!data) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        kwin::SetLastErrorValue(kErrorInvalidUserBuffer);
        return nullptr;
    }
    // Reserved holds the index plus one, as FillDevInfo wrote it. The wrapped index for Reserved 0
    // is never used, because the zero test comes first. The DevInst comparison rejects a structure
    // filled from another list whose index happens to exist here.
    const ULONG_PTR index = data->Reserved - 1;
    if (data->Reserved == 0 || index >= list.devices.size() || list.devices[index].devInst != data->DevInst) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &list.devices[index];
}

void FillDevInfo(const DeviceInfoList& list, size_t index, SP_DEVINFO_DATA* data) {
    data->ClassGuid = GUID{};  // the tree has no setup classes
    data->DevInst = list.devices[index].devInst;
    // One-based, so a zeroed structure names no device: the third device gets 3.
    data->Reserved = index + 1;
}

// Writes `bytes` bytes of `source` when the buffer holds them; otherwise the
// ERROR_INSUFFICIENT_BUFFER answer. The required size goes out either way.
BOOL AnswerSized(const void* source, DWORD bytes, void* buffer, DWORD bufferSize, PDWORD requiredSize,
                 DWORD requiredUnits) {
    // The size is written before any check, so a size probe with no buffer still learns it.
    // requiredUnits is in the caller's units (WCHARs for the instance ID, bytes for the property),
    // while `bytes` is always the copy length.
    if (requiredSize) *requiredSize = requiredUnits;
    // A null buffer with size 0 is the ordinary probe and ends in ERROR_INSUFFICIENT_BUFFER. A
    // null buffer with a nonzero size is a caller error.
    if (!buffer && bufferSize != 0) return Fail(kErrorInvalidUserBuffer);
    if (!buffer || bufferSize < requiredUnits) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, source, bytes);
    return TRUE;
}

}  // namespace

// A class GUID is required unless DIGCF_ALLCLASSES is set. With DIGCF_ALLCLASSES the GUID is
// ignored, and every device passing the presence and enumerator filters is listed.
extern "C" HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND, DWORD flags) {
    if (kwin::ShouldFail("SetupDiGetClassDevsW")) return INVALID_HANDLE_VALUE;
    const bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
    if (!classGuid && !allClasses) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<DeviceInfoList> list;
    try {
        // The whole list is built before a handle exists, so running out of memory leaves nothing
        // in the handle table.
        list = std::make_shared<DeviceInfoList>();
        for (const auto& stored : kwin::SnapshotDevices()) {
            const bool presentOnly = (flags & DIGCF_PRESENT) != 0;
            if (presentOnly && !stored.info.present) continue;
            if (!MatchesEnumerator(stored.info.instanceId, enumerator)) continue;
            // Without DIGCF_ALLCLASSES, a device is listed only for a DIGCF_DEVICEINTERFACE query
            // and only when it has an interface of the category. Under DIGCF_PRESENT, that
            // interface must be enabled.
            if (!allClasses) {
                // Only interface categories are modelled: a setup-class query finds nothing.
                if (!(flags & DIGCF_DEVICEINTERFACE) || !HasInterfaceOf(stored.info, classGuid, presentOnly)) continue;
            }
            list->devices.push_back(ListDevice(stored, presentOnly));
        }
    } catch (const std::bad_alloc&) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = kwin::InsertHandle(std::move(list));
    // Runs once the handle is in the table. Anything it changes in the tree cannot reach this
    // list, which is already a copy.
    kwin::RunClassDevsHook();
    return handle;
}

extern "C" BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO deviceInfoSet, DWORD memberIndex,
                                             PSP_DEVINFO_DATA deviceInfoData) {
    if (kwin::ShouldFail("SetupDiEnumDeviceInfo")) return FALSE;
    auto list = ReferenceList(deviceInfoSet);
    if (!list) return Fail(ERROR_INVALID_HANDLE);
    if (!deviceInfoData) return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(kErrorInvalidUserBuffer);
    // Indexes run from 0 to the device count minus one. ERROR_NO_MORE_ITEMS past the end is what
    // ends a caller's enumeration loop.
    if (memberIndex >= list->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
    FillDevInfo(*list, memberIndex, deviceInfoData);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                                         DWORD property, PDWORD propertyRegDataType,
                                                         PBYTE propertyBuffer, DWORD propertyBufferSize,
                                                         PDWORD requiredSize) {
    if (kwin::ShouldFail("SetupDiGetDeviceRegistryPropertyW")) return FALSE;
    auto list = ReferenceList(deviceInfoSet);
    if (!list) return Fail(ERROR_INVALID_HANDLE);
    const ListedDevice* device = DeviceOf(*list, deviceInfoData);
    if (!device) return FALSE;
    // Only the hardware IDs are stored; any other property is absent.
    if (property != SPDRP_HARDWAREID || device->hardwareIds.empty()) return Fail(ERROR_INVALID_DATA);
    // Fails before any size or type is reported.
    if (device->hardwareIdQueryError) return Fail(device->hardwareIdQueryError);

    // IDs "A" and "BC" give "A\0BC\0\0": six WCHARs, so 12 bytes are required.
    std::wstring multi;  // each ID with its terminator, then the list's own
    for (const auto& id : device->hardwareIds) {
        multi += id;
        multi.push_back(L'\0');
    }
    multi.push_back(L'\0');
    const auto bytes = static_cast<DWORD>(multi.size() * sizeof(WCHAR));
    if (propertyRegDataType) *propertyRegDataType = REG_MULTI_SZ;
    // The read error applies only once the buffer is big enough. A size probe therefore still gets
    // ERROR_INSUFFICIENT_BUFFER and the size, but a real read fails without setting the required
    // size.
    if (propertyBuffer && propertyBufferSize >= bytes && device->hardwareIdReadError) {
        return Fail(device->hardwareIdReadError);
    }
    return AnswerSized(multi.data(), bytes, propertyBuffer, propertyBufferSize, requiredSize, bytes);
}

extern "C" BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                                   PWSTR deviceInstanceId, DWORD deviceInstanceIdSize,
                                                   PDWORD requiredSize) {
    if (kwin::ShouldFail("SetupDiGetDeviceInstanceIdW")) return FALSE;
    auto list = ReferenceList(deviceInfoSet);
    if (!list) return Fail(ERROR_INVALID_HANDLE);
    const ListedDevice* device = DeviceOf(*list, deviceInfoData);
    if (!device) return FALSE;
    // Counted in WCHARs, terminator included: "PCI\X" needs 6.
    const auto chars = static_cast<DWORD>(device->instanceId.size() + 1);
    return AnswerSized(device->instanceId.c_str(), chars * sizeof(WCHAR), deviceInstanceId, deviceInstanceIdSize,
                       requiredSize, chars);
}

// Without a device, memberIndex counts the category's interfaces over the
// whole list, device after device.
extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                                   const GUID* interfaceClassGuid, DWORD memberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA deviceInterfaceData) {
    if (kwin::ShouldFail("SetupDiEnumDeviceInterfaces")) return FALSE;
    auto list = ReferenceList(deviceInfoSet);
    if (!list) return Fail(ERROR_INVALID_HANDLE);
    if (!interfaceClassGuid || !deviceInterfaceData) return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(kErrorInvalidUserBuffer);
    const ListedDevice* only = nullptr;
    if (deviceInfoData) {
        only = DeviceOf(*list, deviceInfoData);
        if (!only) return FALSE;
    }
    // Counts matching interfaces across devices in list order. With two matching interfaces on
    // device 0 and one on device 1, memberIndex 2 returns device 1's, and memberIndex 3 gives
    // ERROR_NO_MORE_ITEMS. Given a device, only its interfaces are counted.
    DWORD seen = 0;
    for (size_t d = 0; d < list->devices.size(); ++d) {
        const ListedDevice& device = list->devices[d];
        if (only && only != &device) continue;
        for (size_t i = 0; i < device.interfaces.size(); ++i) {
            if (!IsEqualGUID(device.interfaces[i].category, *interfaceClassGuid)) continue;
            if (seen++ != memberIndex) continue;
            deviceInterfaceData->InterfaceClassGuid = *interfaceClassGuid;
            // An interface listed without DIGCF_PRESENT can be disabled, or belong to an absent
            // device, and then gets no SPINT_ACTIVE.
            deviceInterfaceData->Flags = device.present && device.interfaces[i].enabled ? kSpintActive : 0;
            // i is the position among all the device's listed interfaces, not among the matching
            // ones. Device 2, interface 1 gives 0x20002.
            deviceInterfaceData->Reserved = d * kInterfacesPerDevice + i + 1;
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet,
                                                        PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                                        PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData) {
    if (kwin::ShouldFail("SetupDiGetDeviceInterfaceDetailW")) return FALSE;
    auto list = ReferenceList(deviceInfoSet);
    if (!list) return Fail(ERROR_INVALID_HANDLE);
    if (!deviceInterfaceData) return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(kErrorInvalidUserBuffer);
    // Reverses the encoding: Reserved 0x20002 gives reference 0x20001, device 2, interface 1.
    // Reserved 0 means a structure never filled and is rejected.
    const ULONG_PTR reference = deviceInterfaceData->Reserved - 1;
    const size_t deviceIndex = reference / kInterfacesPerDevice;
    const size_t interfaceIndex = reference % kInterfacesPerDevice;
    if (deviceInterfaceData->Reserved == 0 || deviceIndex >= list->devices.size() ||
        interfaceIndex >= list->devices[deviceIndex].interfaces.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const ListedInterface& interface = list->devices[deviceIndex].interfaces[interfaceIndex];

    const auto pathBytes = static_cast<DWORD>((interface.path.size() + 1) * sizeof(WCHAR));
    // In bytes: the fixed part up to DevicePath plus the path and its terminator.
    const auto required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + pathBytes);
    if (requiredSize) *requiredSize = required;
    // Reported before the buffer checks, so a probe with no buffer and size 0 gets the size with
    // ERROR_INSUFFICIENT_BUFFER.
    if (!detail) return Fail(detailSize != 0 ? kErrorInvalidUserBuffer : ERROR_INSUFFICIENT_BUFFER);
    // cbSize must be the size of the fixed structure, not of the whole buffer, and the buffer must
    // hold at least that structure.
    if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || detail->cbSize != sizeof(*detail)) {
        return Fail(kErrorInvalidUserBuffer);
    }
    if (detailSize < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // Optional, and filled only after every detail check has passed, so a failing call leaves it
    // untouched.
    if (deviceInfoData) {
        if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(kErrorInvalidUserBuffer);
        FillDevInfo(*list, deviceIndex, deviceInfoData);
    }
    std::memcpy(detail->DevicePath, interface.path.c_str(), pathBytes);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
    if (kwin::ShouldFail("SetupDiDestroyDeviceInfoList")) return FALSE;
    // The list object outlives its handle for as long as other calls still hold references taken
    // through ReferenceList.
    if (!ReferenceList(deviceInfoSet) || !kwin::RemoveHandle(deviceInfoSet)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
