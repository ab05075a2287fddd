// The device layer that answers the driver's calls to reach a card: the
// SetupAPI enumeration of KSCATEGORY_AUDIO devices and interfaces, CreateFileW
// on the card's interface path, DeviceIoControl and CloseHandle on that file,
// and the Configuration Manager's notifications found through GetProcAddress
// in cfgmgr32.dll. Calls about anything else go to the system. The card
// itself, its settings and its removal are the simulated machine's
// (machine.h).
#include "tests/wine/simcard/device_layer.h"

#include "sim/devctl.h"
#include "tests/wine/simcard/machine.h"

#include <cstddef>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <new>
#include <string>

// The system's own functions: the macros above are for the driver's sources.
#undef CreateFileW
#undef DeviceIoControl
#undef CloseHandle
#undef GetProcAddress
#undef kNotPresentMessage

using korvex::simcard::Machine;

namespace {

// Compares case-insensitively through towlower, one character at a time, and is true only when
// both strings end together, so "ab" against "abc" fails at the final check; it matches the card's
// instance ID against the enumerator passed to SetupDiGetClassDevsW.
bool SameText(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != L'\0'; ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return i == a.size() && b[i] == L'\0';
}

// A device information list: the card in the enumeration when it was made
// (or nothing), as every device or as the device whose instance ID was the
// enumerator. A card lives for the process, so the list's answers stay those
// of its card even when the card goes meanwhile.
struct DeviceList {
    // Every live list carries this tag; ListOf accepts a handle only while the tag is still there,
    // and destroying a list clears it.
    static constexpr uint32_t kMagic = 0x4C44534B;
    uint32_t magic = kMagic;
    sim::Card* card = nullptr;
};

// Every SetupDi entry point below turns its handle back into a list here and fails with
// ERROR_INVALID_HANDLE on null. Null, INVALID_HANDLE_VALUE and a pointer without the tag are all
// rejected.
DeviceList* ListOf(HDEVINFO list) {
    auto* l = static_cast<DeviceList*>(list);
    return l != nullptr && list != INVALID_HANDLE_VALUE && l->magic == DeviceList::kMagic ? l : nullptr;
}

// Sets the last error and returns FALSE, so that a caller can end with `return Fail(...)`.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Copies `bytes` to `buffer` of `size` bytes with the answers SetupAPI gives.
BOOL Answer(const void* data, DWORD bytes, void* buffer, DWORD size, PDWORD required) {
    // The required size is written before anything else, so a caller probing with no buffer still
    // learns it.
    if (required != nullptr) *required = bytes;
    // A null buffer with a nonzero size is a bad buffer. A null buffer with size 0, or one too
    // small, is the usual size probe. For example, 40 bytes with buffer null and size 0 gives
    // required 40 and ERROR_INSUFFICIENT_BUFFER.
    if (buffer == nullptr || size < bytes) return Fail(buffer == nullptr && size != 0 ? ERROR_INVALID_USER_BUFFER
                                                                                      : ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, data, bytes);
    return TRUE;
}

// What a request on the card tells the events file: a stream started or
// stopped, the claim taken or given back, the buffers unmapped, or a request
// the removed card refused.
void NoteRequest(korvex::simcard::EventLog& events, const sim::Card* card, uint32_t property, const void* value,
                 DWORD valueSize, DWORD error, bool wasStreaming) {
    // With no events file open, nothing is noted.
    if (!events.on()) return;
    // A refusal by the removed card is written whatever the property; any other failure writes
    // nothing.
    if (error == sim::kErrorDeviceRemoved) {
        events.RequestRefused(card, property);
        return;
    }
    if (error != ERROR_SUCCESS) return;
    // For a claim, the first byte of `value` (the request's output buffer, as DeviceIoControl
    // passes it) is the answer: 1 means taken, anything else given back.
    if (property == sim::devctl::kClaim && value != nullptr && valueSize >= 1) {
        events.Claim(card, *static_cast<const uint8_t*>(value) == 1);
    }
    if (property == sim::devctl::kUnmapBuffers) events.Unmapped(card);
    // Starts and stops come from comparing the card's streaming state before the request with its
    // state after, so any request that changes it is noted.
    const bool streaming = card->Streaming();
    if (!wasStreaming && streaming) events.Started(card);
    if (wasStreaming && !streaming) events.Stopped(card, card->StreamHalves());
}

// Interface data Reserved carries the interface index.
constexpr ULONG_PTR kInterfaceTag = 0x4B000000;

}  // namespace

// The returned pointer points into the machine's stored text. An empty text means nothing was
// refused, and the driver's own message is used.
const char* KorvexSimcard_NotPresentMessage() {
    const std::string& refused = Machine::Get().settingError();
    return refused.empty() ? korvex::kNotPresentMessage : refused.c_str();
}

// Each call makes a new list, which the caller frees with SetupDiDestroyDeviceInfoList. The card
// goes into it only when one is enumerated, the class is KSCATEGORY_AUDIO or all classes are asked
// for, and the enumerator is absent or matches the instance ID. Otherwise the list is empty but
// still a valid handle.
HDEVINFO WINAPI KorvexSimcard_SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND, DWORD flags) {
    Machine& machine = Machine::Get();
    std::lock_guard lock(machine.mutex());
    if (classGuid == nullptr && (flags & DIGCF_ALLCLASSES) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* list = new (std::nothrow) DeviceList();
    if (list == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    sim::Card* card = machine.EnumeratedCard();
    const bool audio = classGuid != nullptr && IsEqualGUID(*classGuid, KSCATEGORY_AUDIO);
    if (card != nullptr && (audio || (flags & DIGCF_ALLCLASSES) != 0) &&
        (enumerator == nullptr || SameText(card->InstanceId(), enumerator))) {
        list->card = card;
    }
    // Looking while the card is away is reported to the events file, which counts it; a list is
    // still returned.
    if (card == nullptr && machine.CardAway()) machine.events().LookedForCards();
    return list;
}

BOOL WINAPI KorvexSimcard_SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    // An unrecognised handle fails. A recognised list loses its tag and is then freed.
    DeviceList* l = ListOf(list);
    if (l == nullptr) return Fail(ERROR_INVALID_HANDLE);
    l->magic = 0;
    delete l;
    return TRUE;
}

BOOL WINAPI KorvexSimcard_SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, PSP_DEVINFO_DATA info) {
    DeviceList* l = ListOf(list);
    if (l == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // cbSize must equal the structure's size exactly.
    if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // The list holds at most one device, at index 0. Any other index, or an empty list, ends the
    // enumeration with ERROR_NO_MORE_ITEMS.
    if (l->card == nullptr || index != 0) return Fail(ERROR_NO_MORE_ITEMS);
    info->ClassGuid = KSCATEGORY_AUDIO;
    info->DevInst = 1;
    info->Reserved = 0;
    return TRUE;
}

BOOL WINAPI KorvexSimcard_SetupDiGetDeviceRegistryPropertyW(HDEVINFO list, PSP_DEVINFO_DATA info, DWORD property,
                                                            PDWORD type, PBYTE buffer, DWORD size, PDWORD required) {
    DeviceList* l = ListOf(list);
    if (l == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA) || l->card == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Only SPDRP_HARDWAREID is answered; any other property fails with ERROR_INVALID_DATA.
    if (property != SPDRP_HARDWAREID) return Fail(ERROR_INVALID_DATA);
    // Builds a REG_MULTI_SZ: each ID followed by its null, then one more null ending the list. IDs
    // "A" and "BC" give A\0BC\0\0, which is 6 characters or 12 bytes.
    std::wstring multi;
    for (const std::wstring& id : l->card->HardwareIds()) {
        multi += id;
        multi.push_back(L'\0');
    }
    multi.push_back(L'\0');
    if (type != nullptr) *type = REG_MULTI_SZ;
    return Answer(multi.data(), static_cast<DWORD>(multi.size() * sizeof(WCHAR)), buffer, size, required);
}

BOOL WINAPI KorvexSimcard_SetupDiGetDeviceInstanceIdW(HDEVINFO list, PSP_DEVINFO_DATA info, PWSTR id, DWORD size,
                                                      PDWORD required) {
    DeviceList* l = ListOf(list);
    if (l == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA) || l->card == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::wstring& instance = l->card->InstanceId();
    // Counted in characters including the terminator, unlike the byte count of the registry
    // property: a 20-character ID needs 21.
    const DWORD characters = static_cast<DWORD>(instance.size() + 1);
    if (required != nullptr) *required = characters;
    // A null buffer fails with ERROR_INSUFFICIENT_BUFFER whatever the size, after the required
    // count has been written.
    if (id == nullptr || size < characters) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(id, instance.c_str(), characters * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI KorvexSimcard_SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID* category, DWORD index,
                                                      PSP_DEVICE_INTERFACE_DATA data) {
    DeviceList* l = ListOf(list);
    if (l == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || category == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The interface count is the card's configured audioInterfaces, read only when the list has a
    // card.
    const int interfaces = l->card != nullptr ? l->card->config().audioInterfaces : 0;
    if (l->card == nullptr || !IsEqualGUID(*category, KSCATEGORY_AUDIO) || index >= static_cast<DWORD>(interfaces)) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    data->InterfaceClassGuid = KSCATEGORY_AUDIO;
    data->Flags = SPINT_ACTIVE;
    // The low byte carries the index and the bits above it carry the tag. The detail call accepts
    // only data whose upper bits equal the tag, and reads the index back from that byte.
    data->Reserved = kInterfaceTag | index;
    return TRUE;
}

BOOL WINAPI KorvexSimcard_SetupDiGetDeviceInterfaceDetailW(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                                           PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                                           PDWORD required, PSP_DEVINFO_DATA) {
    DeviceList* l = ListOf(list);
    if (l == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // Interface data passes only when its Reserved bits above the low byte equal kInterfaceTag, as
    // set by SetupDiEnumDeviceInterfaces.
    if (data == nullptr || (data->Reserved & ~ULONG_PTR{0xFF}) != kInterfaceTag || l->card == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::wstring path = l->card->InterfacePath(static_cast<int>(data->Reserved & 0xFF));
    // The header up to DevicePath plus the path and its terminator, in bytes: a 30-character path
    // needs that offset plus 62.
    const DWORD bytes =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    if (required != nullptr) *required = bytes;
    // A null detail with size 0 is a size probe; with a nonzero size it is a bad user buffer.
    // cbSize is checked before the size.
    if (detail == nullptr) return Fail(size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (size < bytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

// A file on the card is a real (event) handle of the process, so that the
// process's handle count sees it, mapped to the card it was opened on. The
// card's path while the card is away names no file.
HANDLE WINAPI KorvexSimcard_CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                        DWORD disposition, DWORD flags, HANDLE templateFile) {
    Machine& machine = Machine::Get();
    // Any path that names no card interface goes to the system's CreateFileW (the macro is
    // undefined above).
    if (!machine.NamesCardInterface(path)) {
        return CreateFileW(path, access, share, security, disposition, flags, templateFile);
    }
    sim::Card* card = machine.EnumeratedCard();
    // The path can name the card while the card is away; that answers ERROR_FILE_NOT_FOUND.
    if (card == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The event is made before the machine's lock is taken. If it cannot be made, CreateEventW's
    // last error stands.
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    std::lock_guard lock(machine.mutex());
    // The handle is registered, and given its ID, before the card's Create sees that ID. If the
    // card refuses, the registration is undone, the event is closed, and the card's error becomes
    // the last error.
    const uint64_t id = machine.OpenFile(handle, card);
    const DWORD error = card->Create(id);
    if (error != ERROR_SUCCESS) {
        machine.ForgetFile(handle);
        CloseHandle(handle);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // FileOpened writes a line only after a removal has begun.
    machine.events().FileOpened(card);
    return handle;
}

BOOL WINAPI KorvexSimcard_DeviceIoControl(HANDLE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                          LPDWORD returned, LPOVERLAPPED overlapped) {
    Machine& machine = Machine::Get();
    Machine::File onCard;
    {
        std::lock_guard lock(machine.mutex());
        // A handle not on a card goes to the system's DeviceIoControl; that call is made while the
        // machine's lock is held.
        if (!machine.FileOf(file, &onCard)) {
            return DeviceIoControl(file, code, in, inSize, out, outSize, returned, overlapped);
        }
    }
    DWORD bytes = 0;
    // Read before the request, outside the lock, so NoteRequest can compare it with the state
    // after.
    const bool wasStreaming = onCard.card->Streaming();
    const DWORD error = onCard.card->IoControl(onCard.id, code, in, inSize, out, outSize, &bytes);
    if (returned != nullptr) *returned = bytes;
    uint32_t property = 0;
    // The property comes from the input KSPROPERTY when the input is large enough; otherwise it
    // stays 0.
    if (in != nullptr && inSize >= sizeof(KSPROPERTY)) property = static_cast<const KSPROPERTY*>(in)->Id;
    {
        std::lock_guard lock(machine.mutex());
        // Publish is told whether this request was a stop that succeeded.
        machine.Publish(onCard.card, error == ERROR_SUCCESS && property == sim::devctl::kStop);
    }
    NoteRequest(machine.events(), onCard.card, property, out, outSize, error, wasStreaming);
    // Only a request that succeeded reaches AfterRequest. On failure the card's error becomes the
    // last error, while the byte count has still been reported.
    if (error == ERROR_SUCCESS) machine.AfterRequest(onCard.card);
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL WINAPI KorvexSimcard_CloseHandle(HANDLE handle) {
    Machine& machine = Machine::Get();
    Machine::File onCard;
    bool isFile = false;
    {
        std::lock_guard lock(machine.mutex());
        isFile = machine.FileOf(handle, &onCard);
        // The handle is forgotten under the lock, so no other call finds it once the card is
        // closing it.
        if (isFile) machine.ForgetFile(handle);
    }
    if (isFile) {
        // State read before Close, for the log: streaming, whether this file held the claim, and
        // the mapping count. The drop in that count after Close is the number of mappings freed.
        const bool wasStreaming = onCard.card->Streaming();
        const bool claimed = onCard.card->ClaimedBy() == onCard.id;
        const int mappings = onCard.card->Mappings();
        onCard.card->Close(onCard.id);
        int filesLeft = 0;
        {
            std::lock_guard lock(machine.mutex());
            machine.Publish(onCard.card, wasStreaming);
            filesLeft = machine.FilesOn(onCard.card);
        }
        machine.events().FileClosed(onCard.card, claimed, mappings - onCard.card->Mappings(), wasStreaming, filesLeft);
    }
    // The system closes the handle in every case, whether it is the card's event or any other
    // handle.
    return CloseHandle(handle);
}

FARPROC WINAPI KorvexSimcard_GetProcAddress(HMODULE module, LPCSTR name) {
    // A non-null answer from CmExport replaces the system's lookup.
    if (FARPROC simulated = korvex::simcard::CmExport(module, name)) return simulated;
    return GetProcAddress(module, name);
}
