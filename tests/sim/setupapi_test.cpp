// SetupAPI over the simulated device tree, called the way the product calls it.
#include "sim/machine.h"
#include "tests/sim/card_client.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using simtest::LeakCheck;

constexpr DWORD kErrorInvalidUserBuffer = 1784;
// A category that no device in the machine is given. A list made for it stays empty even with
// cards present, and interface enumeration in it finds nothing.
constexpr GUID kOtherCategory = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

// Closes the list at the end of the scope.
struct DeviceList {
    // By default the list holds the present audio-category interfaces of every enumerator.
    // SetupDiGetClassDevsW may return INVALID_HANDLE_VALUE, which the destructor skips, so a
    // failed list is never passed to SetupDiDestroyDeviceInfoList.
    explicit DeviceList(PCWSTR enumerator = nullptr, DWORD flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
                        const GUID* category = &KSCATEGORY_AUDIO)
        : handle(SetupDiGetClassDevsW(category, enumerator, nullptr, flags)) {}
    ~DeviceList() {
        if (handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(handle);
    }
    // Copying is deleted so that no two owners destroy the same list; a second destroy fails with
    // ERROR_INVALID_HANDLE, as RecordSizesAndHandlesAreChecked shows.
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    HDEVINFO handle;
};

// SetupAPI checks cbSize against the record's own size, refusing both larger and smaller values,
// so each record handed in is made here or by InterfaceData with cbSize set and all else zeroed.
SP_DEVINFO_DATA DevInfo() {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    return data;
}

SP_DEVICE_INTERFACE_DATA InterfaceData() {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    return data;
}

// Two-step read: the sizing call with no buffer must fail with ERROR_INSUFFICIENT_BUFFER and
// report the length in characters including the terminator. A vector of that many WCHARs then
// holds the ID and its null, and the string is built up to that null.
std::wstring InstanceId(HDEVINFO list, SP_DEVINFO_DATA* device) {
    DWORD chars = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(list, device, nullptr, 0, &chars));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<WCHAR> id(chars);
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(list, device, id.data(), chars, nullptr));
    return id.data();
}

// The instance IDs of the list's devices, in enumeration order.
std::vector<std::wstring> Members(HDEVINFO list) {
    std::vector<std::wstring> ids;
    SP_DEVINFO_DATA device = DevInfo();
    // The one device record is reused for each index until SetupDiEnumDeviceInfo fails. Nothing
    // runs between that failure and the check, so the end must be reported as ERROR_NO_MORE_ITEMS,
    // not as some other error.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(list, i, &device); ++i) ids.push_back(InstanceId(list, &device));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    return ids;
}

std::wstring DetailPath(HDEVINFO list, SP_DEVICE_INTERFACE_DATA* interface) {
    DWORD bytes = 0;
    // The sizing call reports bytes for the fixed part of the detail record plus the path and its
    // terminator.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, interface, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::byte> storage(bytes);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // cbSize is the size of the fixed record, not of the whole buffer; giving the buffer's length
    // there fails with kErrorInvalidUserBuffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(list, interface, detail, bytes, nullptr, nullptr));
    return detail->DevicePath;
}

class SetupApi : public LeakCheck {
protected:
    // A machine per test, made before and destroyed after each test body, so devices added in one
    // test do not appear in another.
    sim::Machine machine;
};

TEST_F(SetupApi, ListIsASnapshotOfPresentAudioDevicesInOrder) {
    sim::Card& first = machine.AddCard({.model = sim::CardModel::Pico});
    machine.AddOtherDevice({L"USB\\VID_0001&PID_0002"}, 0);  // no audio interface: never listed
    const std::wstring other = machine.AddOtherDevice({L"HDAUDIO\\FUNC_01"}, 1);
    sim::Card& absent = machine.AddCard({.present = false});
    sim::Card& last = machine.AddCard({.model = sim::CardModel::Eight});

    DeviceList present;
    ASSERT_NE(present.handle, INVALID_HANDLE_VALUE);
    // Making one list adds exactly one device-information-list handle to the machine's count.
    EXPECT_EQ(kwin::OpenHandles().deviceInfoLists, 1);
    // The list is a snapshot: this card, added after SetupDiGetClassDevsW returned, is not in it.
    // Members come in order of addition, without the device that has no audio interface and, under
    // DIGCF_PRESENT, without the absent card.
    machine.AddCard();  // after the list was made
    EXPECT_EQ(Members(present.handle), (std::vector<std::wstring>{first.InstanceId(), other, last.InstanceId()}));

    // Without DIGCF_PRESENT the absent card is listed in its place, and the later card is now
    // present: first, other, absent, last, later makes five, with the absent card at index 2.
    DeviceList all(nullptr, DIGCF_DEVICEINTERFACE);
    const auto everything = Members(all.handle);
    ASSERT_EQ(everything.size(), 5u);
    EXPECT_EQ(everything[2], absent.InstanceId());

    DeviceList otherCategory(nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, &kOtherCategory);
    EXPECT_TRUE(Members(otherCategory.handle).empty());
}

TEST_F(SetupApi, HardwareIdsComeAsAMultiStringAfterASizingQuery) {
    machine.AddCard({.hardwareIds = {L"PCI\\VEN_1412&DEV_1724&SUBSYS_24011722&REV_01", L"PCI\\VEN_1412"}});
    DeviceList list;
    SP_DEVINFO_DATA device = DevInfo();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(list.handle, 0, &device));

    // The multi-string is each ID followed by its null, then one more null: 44 + 1 + 12 + 1 + 1 =
    // 59 characters, so 118 bytes.
    const std::wstring expected = std::wstring(L"PCI\\VEN_1412&DEV_1724&SUBSYS_24011722&REV_01") + L'\0' +
                                  L"PCI\\VEN_1412" + L'\0' + L'\0';
    const DWORD expectedBytes = static_cast<DWORD>(expected.size() * sizeof(WCHAR));
    DWORD type = 0;
    DWORD required = 0;
    // The sizing call fails, yet still reports both the byte count and the value type
    // REG_MULTI_SZ.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(list.handle, &device, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, expectedBytes);
    EXPECT_EQ(type, REG_MULTI_SZ);

    std::vector<BYTE> buffer(required);
    // required is reset so that the check sees a value written by this call. A buffer one byte
    // short fails too and reports the full size again.
    required = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(list.handle, &device, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                                   expectedBytes - 1, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, expectedBytes);

    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(list.handle, &device, SPDRP_HARDWAREID, &type, buffer.data(),
                                                  static_cast<DWORD>(buffer.size()), nullptr));
    EXPECT_EQ(std::wstring(reinterpret_cast<const WCHAR*>(buffer.data()), expected.size()), expected);

    // A property the card does not carry fails with ERROR_INVALID_DATA, even for a query that only
    // asks for a size.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(list.handle, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(SetupApi, InjectedHardwareIdErrorsHitTheirQueryOnly) {
    struct Case {
        DWORD queryError;
        DWORD readError;
        DWORD sizingAnswer;  // what the query without a buffer reports
        DWORD readAnswer;    // what the filled read reports (0: success)
    } cases[] = {
        {0, 0, ERROR_INSUFFICIENT_BUFFER, ERROR_SUCCESS},
        {ERROR_GEN_FAILURE, 0, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
        {0, ERROR_INVALID_DATA, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        sim::Machine fresh;
        // Each case builds a card in a machine of its own. A query error fails both the sizing
        // call and the read, while a read error leaves sizing as usual and fails only the read
        // into a buffer.
        fresh.AddCard({.hardwareIdQueryError = c.queryError, .hardwareIdReadError = c.readError});
        DeviceList list;
        SP_DEVINFO_DATA device = DevInfo();
        ASSERT_TRUE(SetupDiEnumDeviceInfo(list.handle, 0, &device));
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(list.handle, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &required));
        EXPECT_EQ(GetLastError(), c.sizingAnswer);
        std::vector<BYTE> buffer(512);
        const BOOL read = SetupDiGetDeviceRegistryPropertyW(list.handle, &device, SPDRP_HARDWAREID, nullptr,
                                                            buffer.data(), 512, nullptr);
        // The read is compared as a truth value: it succeeds exactly when readAnswer is
        // ERROR_SUCCESS. The last error is checked only on failure.
        EXPECT_EQ(read != FALSE, c.readAnswer == ERROR_SUCCESS);
        if (!read) {
            EXPECT_EQ(GetLastError(), c.readAnswer);
        }
    }
}

TEST_F(SetupApi, InstanceIdSizeIsInCharactersWithTheTerminator) {
    sim::Card& card = machine.AddCard();
    DeviceList list;
    SP_DEVINFO_DATA device = DevInfo();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(list.handle, 0, &device));
    // For an ID of n characters the buffer holds n + 1. Offering n fails and reports n + 1, so the
    // size counts the terminator.
    const DWORD chars = static_cast<DWORD>(card.InstanceId().size() + 1);
    // The buffer is filled with 'x' so that the match below holds only if the call writes the
    // terminator itself.
    std::vector<WCHAR> id(chars, L'x');
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(list.handle, &device, id.data(), chars - 1, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, chars);
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(list.handle, &device, id.data(), chars, nullptr));
    EXPECT_EQ(std::wstring(id.data()), card.InstanceId());
    EXPECT_EQ(card.InstanceId(), std::wstring(L"PCI\\VEN_1412&DEV_1724&SUBSYS_24011722\\4&2A1B&0&00E0"));
}

TEST_F(SetupApi, EnumeratorNamesOneCardWhoseInterfacesAreCountedWithoutADeviceFilter) {
    machine.AddCard({.audioInterfaces = 3});
    sim::Card& second = machine.AddCard({.audioInterfaces = 2});
    std::wstring lowered = second.InstanceId();
    // The enumerator is matched without regard to case: the lowered ID still selects the second
    // card, and only that card.
    for (auto& c : lowered) c = static_cast<WCHAR>(std::towlower(c));

    DeviceList own(lowered.c_str(), DIGCF_DEVICEINTERFACE);
    ASSERT_NE(own.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Members(own.handle), std::vector<std::wstring>{second.InstanceId()});
    SP_DEVICE_INTERFACE_DATA interface = InterfaceData();
    // In a one-card list, interface indices 0 and 1 are that card's two interfaces, and index 2 is
    // past the end.
    for (DWORD i = 0; i < 2; ++i) {
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(own.handle, nullptr, &KSCATEGORY_AUDIO, i, &interface));
        EXPECT_EQ(interface.InterfaceClassGuid, KSCATEGORY_AUDIO);
        EXPECT_EQ(DetailPath(own.handle, &interface), second.InterfacePath(static_cast<int>(i)));
    }
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(own.handle, nullptr, &KSCATEGORY_AUDIO, 2, &interface));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(own.handle, nullptr, &kOtherCategory, 0, &interface));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    // Over the whole list, the index runs on from one device into the next.
    DeviceList all;
    // The first card's three interfaces take indices 0 to 2 and the second card's follow, so index
    // 4 is the second card's interface 1.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(all.handle, nullptr, &KSCATEGORY_AUDIO, 4, &interface));
    EXPECT_EQ(DetailPath(all.handle, &interface), second.InterfacePath(1));
    SP_DEVINFO_DATA first = DevInfo();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(all.handle, 0, &first));
    // Passing a device record restricts the index to that device: the first card's interfaces are
    // 0 to 2, so 3 is past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(all.handle, &first, &KSCATEGORY_AUDIO, 3, &interface));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    // An enumerator naming no device gives a valid, empty list; Members sees ERROR_NO_MORE_ITEMS
    // at once rather than a bad handle.
    DeviceList nobody(L"PCI\\VEN_0000&DEV_0000\\0", DIGCF_DEVICEINTERFACE);
    EXPECT_TRUE(Members(nobody.handle).empty());
}

// Interfaces that are registered but disabled (left by an earlier driver, or
// not yet enabled by a card that is starting) are listed only to a caller
// that does not ask for present ones, without SPINT_ACTIVE, and do not open.
// (Wine keeps no disabled interfaces, so this is the stand-in's alone.)
TEST_F(SetupApi, DisabledInterfacesAreListedOnlyWithoutDigcfPresent) {
    sim::Card& card = machine.AddCard({.staleAudioInterfaces = 1});
    struct Listed {
        std::wstring path;
        DWORD flags;
        bool operator==(const Listed&) const = default;
    };
    // Lists the interfaces of this card alone under the given flags, taking each one's path and
    // Flags, until enumeration fails.
    auto interfaces = [&](DWORD flags) {
        DeviceList list(card.InstanceId().c_str(), flags);
        std::vector<Listed> listed;
        SP_DEVICE_INTERFACE_DATA interface = InterfaceData();
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(list.handle, nullptr, &KSCATEGORY_AUDIO, i, &interface); ++i) {
            listed.push_back({DetailPath(list.handle, &interface), interface.Flags});
        }
        return listed;
    };
    const std::vector<Listed> present = interfaces(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Under DIGCF_PRESENT only the two enabled interfaces appear, each with Flags 1, which is
    // SPINT_ACTIVE.
    ASSERT_EQ(present, (std::vector<Listed>{{card.InterfacePath(0), 1}, {card.InterfacePath(1), 1}}));
    const std::vector<Listed> all = interfaces(DIGCF_DEVICEINTERFACE);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].flags, 0u) << "a disabled interface is not active";
    // Without DIGCF_PRESENT the disabled interface comes first, followed by the same two present
    // entries, unchanged.
    EXPECT_EQ(std::vector<Listed>(all.begin() + 1, all.end()), present);

    // The disabled interface's path does not open, while an enabled one's path does.
    HANDLE stale = CreateFileW(all[0].path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(stale, INVALID_HANDLE_VALUE);
    HANDLE live = CreateFileW(present[0].path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(live, INVALID_HANDLE_VALUE);
    CloseHandle(live);

    // A card none of whose interfaces is enabled yet is a member only of a
    // list that does not ask for present interfaces.
    sim::Card& starting = machine.AddCard({.interfacesEnabled = false});
    DeviceList presentOnly(starting.InstanceId().c_str(), DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // With no interface enabled, the starting card is no member of a present-only list, yet it is
    // the sole member without DIGCF_PRESENT.
    EXPECT_TRUE(Members(presentOnly.handle).empty());
    DeviceList every(starting.InstanceId().c_str(), DIGCF_DEVICEINTERFACE);
    EXPECT_EQ(Members(every.handle), std::vector<std::wstring>{starting.InstanceId()});
}

TEST_F(SetupApi, InterfaceDetailSizeCoversThePathAndChecksTheRecordSize) {
    sim::Card& card = machine.AddCard();
    DeviceList list;
    SP_DEVICE_INTERFACE_DATA interface = InterfaceData();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(list.handle, nullptr, &KSCATEGORY_AUDIO, 1, &interface));

    const std::wstring path = card.InterfacePath(1);
    // The expected size is the bytes up to DevicePath, plus the path and its terminator in WCHARs.
    const DWORD expected =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list.handle, &interface, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, expected);

    std::vector<std::byte> storage(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = static_cast<DWORD>(required);  // the whole buffer: wrong
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list.handle, &interface, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), kErrorInvalidUserBuffer);

    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // With cbSize right, a buffer one byte short of the reported size still fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list.handle, &interface, detail, required - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    SP_DEVINFO_DATA device = DevInfo();
    // The optional device record is filled in with the interface's owner, whose instance ID must
    // be the card's.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(list.handle, &interface, detail, required, nullptr, &device));
    EXPECT_EQ(std::wstring(detail->DevicePath), path);
    EXPECT_EQ(path, std::wstring(L"\\\\?\\pci#ven_1412&dev_1724&subsys_24011722#4&2a1b&0&00e0#"
                                 L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave"));
    EXPECT_EQ(InstanceId(list.handle, &device), card.InstanceId());
}

TEST_F(SetupApi, RecordSizesAndHandlesAreChecked) {
    machine.AddCard();
    DeviceList list;
    SP_DEVINFO_DATA device = DevInfo();
    // An oversized cbSize is refused, as is a zero one just below, both with
    // kErrorInvalidUserBuffer.
    device.cbSize = sizeof device + 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(list.handle, 0, &device));
    EXPECT_EQ(GetLastError(), kErrorInvalidUserBuffer);
    SP_DEVICE_INTERFACE_DATA interface = InterfaceData();
    interface.cbSize = 0;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list.handle, nullptr, &KSCATEGORY_AUDIO, 0, &interface));
    EXPECT_EQ(GetLastError(), kErrorInvalidUserBuffer);

    device = DevInfo();
    EXPECT_FALSE(SetupDiEnumDeviceInfo(INVALID_HANDLE_VALUE, 0, &device));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A real handle of another kind is refused by enumeration and by destruction alike.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(event, 0, &device));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);

    // After a list is destroyed its handle is no longer valid, so destroying it a second time
    // fails.
    HDEVINFO once = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(once));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(once));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApi, EveryCallCanBeMadeToFail) {
    machine.AddCard();
    const char* names[] = {"SetupDiGetClassDevsW", "SetupDiEnumDeviceInfo", "SetupDiGetDeviceRegistryPropertyW",
                           "SetupDiGetDeviceInstanceIdW", "SetupDiEnumDeviceInterfaces",
                           "SetupDiGetDeviceInterfaceDetailW", "SetupDiDestroyDeviceInfoList"};
    // The code set by each injected failure; each round must end with it as the last error the
    // caller sees.
    constexpr DWORD kInjected = 0xE000020B;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A failure is armed for the named call before each round. The round then makes every call
        // in turn, so the armed call is always reached unless an earlier call fails first.
        kwin::FailCall(name, 1, kInjected);
        HDEVINFO list = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        bool failed = list == INVALID_HANDLE_VALUE;
        if (!failed) {
            SP_DEVINFO_DATA device = DevInfo();
            SP_DEVICE_INTERFACE_DATA interface = InterfaceData();
            DWORD size = 0;
            // The sizing calls' return values are dropped by the comma operator and judged by the
            // last error alone, since sizing is meant to fail. The || stops at the first
            // unexpected result, so the last error still comes from the failing call.
            failed = !SetupDiEnumDeviceInfo(list, 0, &device) ||
                     (SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size),
                      GetLastError() != ERROR_INSUFFICIENT_BUFFER) ||
                     (SetupDiGetDeviceInstanceIdW(list, &device, nullptr, 0, &size),
                      GetLastError() != ERROR_INSUFFICIENT_BUFFER) ||
                     !SetupDiEnumDeviceInterfaces(list, nullptr, &KSCATEGORY_AUDIO, 0, &interface) ||
                     (SetupDiGetDeviceInterfaceDetailW(list, &interface, nullptr, 0, &size, nullptr),
                      GetLastError() != ERROR_INSUFFICIENT_BUFFER);
            // Destroy runs even after an earlier failure, so the list is not left open. When
            // destroy itself is the armed call, a second destroy must succeed.
            if (!SetupDiDestroyDeviceInfoList(list)) {
                failed = true;
                EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));  // the failed call left it open
            }
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(GetLastError(), kInjected);
    }
}

TEST_F(SetupApi, ClassDevsHookRunsAfterEachListIsBuilt) {
    machine.AddCard();
    std::vector<int> calls;
    // The hook receives the number of each list built, counting from 1. On the first it adds a
    // card after that list was built, so the first list has one member and the second two.
    kwin::SetClassDevsHook([&](int call) {
        calls.push_back(call);
        if (call == 1) machine.AddCard({.model = sim::CardModel::Duo});
    });
    {
        DeviceList first;
        DeviceList second;
        EXPECT_EQ(Members(first.handle).size(), 1u);
        EXPECT_EQ(Members(second.handle).size(), 2u);
    }
    // Once the hook is cleared, building the third list does not call it, so the recorded calls
    // stay 1 and 2.
    kwin::SetClassDevsHook(nullptr);
    DeviceList third;
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST_F(SetupApi, MachineTakesItsDevicesAlongWhenItGoes) {
    {
        // A second machine made and ended inside this scope. Its card and other device go with it,
        // so a list made afterwards from the fixture's machine is empty.
        sim::Machine inner;
        inner.AddCard();
        inner.AddOtherDevice({L"HDAUDIO\\FUNC_01"}, 2);
    }
    DeviceList all(nullptr, DIGCF_DEVICEINTERFACE);
    EXPECT_TRUE(Members(all.handle).empty());
}

}  // namespace
