// The service's list of cards as Plug and Play changes the machine: start-up
// enumeration, arrivals, removals asked for or not, records that are not
// what they claim, and events that meet the service thread's own walks.
#include "tests/sim/service_devices_fixture.h"

#include "sim/device_paths.h"
#include "sim/pnp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

namespace korvex::test {
namespace {

using namespace std::chrono_literals;


TEST_F(ServiceDevices, NoCardAtAllRunsAndShutsDownWithTheInterfaceRegistrationOnly) {
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    const auto registrations = kwin::DeviceNotificationRegistrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].deviceType, DBT_DEVTYP_DEVICEINTERFACE);
    // The one registration asks for every interface class at once, so arrivals of any class reach
    // the service through it, and it belongs to the service's own process rather than to the test.
    EXPECT_TRUE(registrations[0].allInterfaceClasses);
    EXPECT_EQ(registrations[0].processId, service.processId());
    // The class named "Media" (it narrows nothing with every class asked for).
    constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    EXPECT_TRUE(IsEqualGUID(registrations[0].classGuid, kMediaClass));

    StopAndExpectClean(service);
    EXPECT_TRUE(LoggedEvents().empty());
    EXPECT_TRUE(ControlPanels().empty());
    EXPECT_TRUE(ForceCloses().empty());
    // After the stop the count of registrations ever made is still one, so no card handle was
    // registered even for a moment.
    EXPECT_EQ(kwin::DeviceNotifications().registered, 1);
}

TEST_F(ServiceDevices, TwoCardsAtStartUpAreListedOpenedAndWatchedInEnumerationOrder) {
    sim::Card& first = machine_.AddCard({.model = sim::CardModel::Eight});
    sim::Card& second = machine_.AddCard();
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));

    // The log follows the order in which the cards were added, which is the order the service
    // enumerates them.
    EXPECT_EQ(LoggedEvents(), (std::vector<LoggedEvent>{Info(MSG_DEVICE_FOUND, first.InstanceId()),
                                                        Info(MSG_DEVICE_FOUND, second.InstanceId())}));
    // One device file is held per listed card, and each card gets its own handle registration in
    // the same order.
    EXPECT_EQ(kwin::OpenHandles().deviceFiles, 2);
    const auto watched = HandleRegistrations();
    ASSERT_EQ(watched.size(), 2u);
    EXPECT_EQ(watched[0].instanceId, first.InstanceId());
    EXPECT_EQ(watched[1].instanceId, second.InstanceId());
    // At start-up each card gets one control panel in the console session, with the instance ID as
    // the command line in its enumerated letter case, not lowered as arrivals are.
    EXPECT_EQ(ControlPanels(), (std::vector<Launch>{{first.InstanceId(), kConsoleSession},
                                                    {second.InstanceId(), kConsoleSession}}));

    StopAndExpectClean(service);
    // The shut-down runs one pass per card, card by card, and each pass has one instance per
    // session, so four launches are expected: the first card in sessions 0 and 1, then the second
    // card in sessions 0 and 1.
    std::vector<Launch> expected = Pass(first.InstanceId());
    for (const auto& launch : Pass(second.InstanceId())) expected.push_back(launch);
    EXPECT_EQ(ForceCloses(), expected);
}

TEST_F(ServiceDevices, ArrivalsOfEveryInterfaceClassOfOneCardGiveOneCard) {
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    sim::Card& card = sim::ArriveCard(machine_, {.streamingInterfaces = true});
    // An arrival names the card in the letter case of the interface name, so the card is listed,
    // logged and launched under the lowered ID.
    const std::wstring listedId = Lower(card.InstanceId());

    // Two audio interfaces, a render and a capture one.
    EXPECT_EQ(kwin::DeviceEventHistory().size(), 4u);
    // The same card in other letters arrives once more.
    Record shouted = Record::Interface(Upper(sim::InterfacePath(card.InstanceId(), KSCATEGORY_AUDIO, 0)));
    // The upper-case path of the same card must match the card already listed when case is
    // ignored, so it is answered without adding a second entry.
    EXPECT_EQ(service.Control(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, shouted.data()), NO_ERROR);

    // Four deliveries plus the upper-case one still give one arrival in the log.
    EXPECT_EQ(LoggedEvents(), std::vector<LoggedEvent>{Info(MSG_DEVICE_ARRIVED, listedId)});
    EXPECT_EQ(ControlPanels(), (std::vector<Launch>{{listedId, kConsoleSession}}));
    EXPECT_EQ(kwin::OpenHandles().deviceFiles, 1);
    ASSERT_EQ(HandleRegistrations().size(), 1u);
    EXPECT_EQ(HandleRegistrations()[0].instanceId, card.InstanceId());

    StopAndExpectClean(service);
    // The shut-down pass uses the lowered ID because that is the spelling the card was listed
    // under.
    EXPECT_EQ(ForceCloses(), Pass(listedId));
}

TEST_F(ServiceDevices, OtherDevicesComeAndGoUnnoticed) {
    // Each entry is one device's hardware ID list, none of which may match a supported card,
    // including an ID that differs only by its missing last character.
    const std::vector<std::vector<std::wstring>> others = {
        {L"PCI\\VEN_8086&DEV_293E&SUBSYS_20F217AA"},  // another vendor
        {L"PCI\\VEN_1412&DEV_1724&SUBSYS_24031721"},  // ours, a subsystem not supported
        {L"PCI\\VEN_1412&DEV_1724&SUBSYS_2401172"},   // one character short of a supported ID
        {L"USB\\VID_0D8C&PID_0014&MI_00"},
    };
    sim::Card& card = machine_.AddCard();
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    // Clearing the log and taking a mark drop start-up's MSG_DEVICE_FOUND and control panel, so
    // the checks below see only what the other devices caused.
    kwin::ClearEventLog();
    const size_t mark = Mark();

    for (const auto& hardwareIds : others) {
        const std::wstring id = sim::ArriveOtherDevice(machine_, hardwareIds, 2);
        EXPECT_TRUE(sim::DepartOtherDevice(machine_, id));
    }
    // The test expects four deliveries per device; with four devices that is 16 in all, each
    // answered without touching the list.
    EXPECT_EQ(kwin::DeviceEventHistory().size(), others.size() * 4);
    EXPECT_TRUE(LoggedEvents().empty());
    EXPECT_TRUE(ControlPanels(mark).empty());
    EXPECT_TRUE(ForceCloses(mark).empty());
    // Only our card is held.
    EXPECT_EQ(kwin::OpenHandles().deviceFiles, 1);

    StopAndExpectClean(service);
    // The one pass after the mark is the shut-down's pass for the only card listed.
    EXPECT_EQ(ForceCloses(mark), Pass(card.InstanceId()));
}

// One removal scenario: surprise picks a surprise removal over a requested one, vetoed is handed
// to the requested removal, logged holds the messages expected for the card after start-up, and
// removed is the expected outcome.
struct RemovalCase {
    const char* name;
    bool surprise;
    bool vetoed;
    std::vector<DWORD> logged;  // after MSG_DEVICE_FOUND
    bool removed;
    int controlPanels;          // including the one at start-up
};
// Lets the test framework show the case's name in failure messages instead of its raw bytes.
void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

class ServiceDevicesRemoval : public ServiceDevices, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(ServiceDevicesRemoval, ForceClosesOnceAndLetsGoOfTheCard) {
    const RemovalCase& c = GetParam();
    sim::Card& card = machine_.AddCard();
    sim::Card& bystander = machine_.AddCard();
    const std::wstring id = card.InstanceId();
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    // Both cards are open and watched before the removal, so the bystander shows that only the
    // removed card's handle is let go of.
    const auto before = HandleRegistrations();
    ASSERT_EQ(before.size(), 2u);

    // What the service holds when the second notification reaches it: the
    // query-remove has closed the card's handle already.
    int filesAtSecondEvent = -1;
    int events = 0;
    // The hook runs for each control delivered to the service; counting only device events, it
    // reads the open device files at the moment the second one arrives.
    kwin::SetServiceControlHook([&](DWORD, DWORD control, DWORD) {
        if (control == SERVICE_CONTROL_DEVICEEVENT && ++events == 2) filesAtSecondEvent = kwin::OpenHandles().deviceFiles;
    });
    const kwin::RemovalResult result =
        c.surprise ? sim::SurpriseRemoval(machine_, card) : sim::RequestRemoval(machine_, card, c.vetoed);
    kwin::SetServiceControlHook(nullptr);

    EXPECT_EQ(result.removed, c.removed);
    // Even when the removal fails, the refusal is expected not to come from the service.
    EXPECT_FALSE(result.vetoedByRecipient);
    // No handle of the card is open when the removal is decided, so the service closed it during
    // the query-remove.
    EXPECT_EQ(result.handlesStillOpen, 0);
    if (!c.surprise) {
        EXPECT_EQ(filesAtSecondEvent, 1) << "only the bystander's handle is open";
    }

    // Start-up logs both cards, then the case's messages follow for the removed card only.
    std::vector<LoggedEvent> expected = {Info(MSG_DEVICE_FOUND, id), Info(MSG_DEVICE_FOUND, bystander.InstanceId())};
    for (DWORD logged : c.logged) expected.push_back(Info(logged, id));
    EXPECT_EQ(LoggedEvents(), expected);
    // One pass, whether asked first or not (after the answer when not).
    ASSERT_TRUE(PassesDone(2));
    EXPECT_EQ(ForceCloses(), Pass(id));
    int panels = 0;
    // Counts control panels whose command line is exactly the card's ID; QueryRemoveThenFailed
    // expects 2, the start-up one and one more after the card is taken up again.
    for (const auto& launch : ControlPanels()) panels += launch.commandLine == id;
    EXPECT_EQ(panels, c.controlPanels);

    const auto after = HandleRegistrations();
    // A removed card leaves only the bystander's registration and handle.
    if (c.removed) {
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].instanceId, bystander.InstanceId());
        EXPECT_EQ(kwin::OpenHandles().deviceFiles, 1);
    } else {
        // Opened again and watched by a new registration; the old one is gone.
        ASSERT_EQ(after.size(), 2u);
        // Registrations are kept in order, so the card's new registration comes after the
        // bystander's.
        EXPECT_EQ(after[1].instanceId, id);
        // Four registrations were made (the interface one, the card, the bystander, and the card
        // again) and one was undone, the card's first handle.
        EXPECT_EQ(kwin::DeviceNotifications().registered, 4);
        EXPECT_EQ(kwin::DeviceNotifications().unregistered, 1);
        EXPECT_EQ(kwin::OpenHandles().deviceFiles, 2);
        // The new handle and registration carry the next removal.
        kwin::ResetDeviceEventHistory();
        // The history was reset just before, so its first entry is this removal's first event.
        const kwin::RemovalResult second = sim::RequestRemoval(machine_, card, false);
        EXPECT_TRUE(second.removed);
        EXPECT_EQ(second.handlesStillOpen, 0);
        const auto history = kwin::DeviceEventHistory();
        ASSERT_FALSE(history.empty());
        // The query-remove is addressed to the new handle and the new registration, so the card is
        // watched again rather than left on the old ones.
        EXPECT_EQ(history[0].eventType, DBT_DEVICEQUERYREMOVE);
        EXPECT_EQ(history[0].handle, after[1].deviceHandle);
        EXPECT_EQ(history[0].notify, after[1].notify);
        EXPECT_EQ(LoggedEvents().back(), Info(MSG_REMOVE_COMPLETE, id));
    }

    // Taken after the removal's passes, so only the shut-down's launches are compared below.
    const size_t mark = Mark();
    StopAndExpectClean(service);
    // The shut-down force-closes only the card still listed.
    EXPECT_EQ(ForceCloses(mark), Pass(bystander.InstanceId()));
}

// Only the failed query-remove keeps the card and gives it a second control panel; both other
// cases remove it and log MSG_REMOVE_COMPLETE.
INSTANTIATE_TEST_SUITE_P(
    ServiceDevices, ServiceDevicesRemoval,
    ::testing::Values(RemovalCase{"QueryRemoveThenFailed", false, true, {MSG_QUERY_REMOVE, MSG_QUERY_REMOVE_FAILED},
                                  false, 2},
                      RemovalCase{"QueryRemoveThenComplete", false, false, {MSG_QUERY_REMOVE, MSG_REMOVE_COMPLETE},
                                  true, 1},
                      RemovalCase{"Surprise", true, false, {MSG_REMOVE_COMPLETE}, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceDevices, CardThatCannotBeOpenedIsListedUnwatchedAndRemovedThroughItsInterfaces) {
    // Opening the card fails with access denied, so it is listed but holds no handle and has no
    // handle registration.
    sim::Card& card = machine_.AddCard({.openError = ERROR_ACCESS_DENIED});
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    EXPECT_EQ(kwin::OpenHandles().deviceFiles, 0);
    EXPECT_TRUE(HandleRegistrations().empty());
    // The only registration is the interface one.
    EXPECT_EQ(kwin::DeviceNotifications().registered, 1);
    // A handle event for INVALID_HANDLE_VALUE finds no card.
    Record invalid = Record::Handle(INVALID_HANDLE_VALUE);
    EXPECT_EQ(service.Control(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEQUERYREMOVE, invalid.data()), NO_ERROR);
    EXPECT_EQ(service.Control(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, invalid.data()), NO_ERROR);
    // Tried again at each of those events, logged once.
    const LoggedEvent unopenable = Error(L"CreateFile " + card.InstanceId());
    // The failed open is logged once as an error naming the call and the card, though it was tried
    // at start-up and again at each event.
    EXPECT_EQ(LoggedEvents(), (std::vector<LoggedEvent>{Info(MSG_DEVICE_FOUND, card.InstanceId()), unopenable}));

    // With no handle registration, the removal reaches the service only through interface records.
    const kwin::RemovalResult result = sim::RequestRemoval(machine_, card, false);
    EXPECT_TRUE(result.removed);
    ASSERT_TRUE(PassesDone(2));
    // No MSG_QUERY_REMOVE appears, since query-removes come through the card's handle
    // registration, which this card lacks; the interface removal still logs MSG_REMOVE_COMPLETE.
    EXPECT_EQ(LoggedEvents(), (std::vector<LoggedEvent>{Info(MSG_DEVICE_FOUND, card.InstanceId()), unopenable,
                                                        Info(MSG_REMOVE_COMPLETE, card.InstanceId())}));
    EXPECT_EQ(ForceCloses(), Pass(card.InstanceId()));

    const size_t mark = Mark();
    StopAndExpectClean(service);
    // The card left the list at its removal, so the shut-down has nothing to force-close.
    EXPECT_TRUE(ForceCloses(mark).empty());
}

TEST_F(ServiceDevices, InterfaceRegistrationFailureStopsTheService) {
    machine_.AddCard();
    // The interface registration comes first, before the cards are enumerated.
    kwin::FailCall("RegisterDeviceNotificationW", 1, ERROR_NOT_ENOUGH_MEMORY);
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForExit());
    // The service reports start-pending, then stopped with the failing call's error as its exit
    // code.
    EXPECT_EQ(Rows(service.Statuses()), (std::vector<StatusRow>{{SERVICE_START_PENDING, 0, 3000, 0, 1},
                                                                {SERVICE_STOPPED, ERROR_NOT_ENOUGH_MEMORY, 0, 129, 0}}));
    // No MSG_DEVICE_FOUND is logged, so the card was never enumerated.
    EXPECT_EQ(LoggedEvents(), (std::vector<LoggedEvent>{Error(L"RegisterDeviceNotification")}));
    EXPECT_TRUE(ControlPanels().empty());
    EXPECT_TRUE(ForceCloses().empty());
    // Whatever the process still held went with it.
    EXPECT_EQ(kwin::OpenHandles().deviceFiles, 0);
    EXPECT_EQ(kwin::OpenHandles().notifications, 0);
    EXPECT_EQ(kwin::OpenHandles().total, handlesBefore_.total + 1);
}

// One way a card fails to be read: config makes the card itself fail, or failingCall and nthCall
// make that numbered call of the named function fail; listed and opened are the expected outcomes
// for the bad card.
struct UnreadableCase {
    const char* name;
    sim::CardConfig config;
    const char* failingCall;  // armed after the good card's reads, or null
    int nthCall;
    bool listed;
    bool opened;
};
void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

class ServiceDevicesUnreadable : public ServiceDevices, public ::testing::WithParamInterface<UnreadableCase> {};

// The bad device comes first; the good card after it is still found.
TEST_P(ServiceDevicesUnreadable, DeviceIsSkippedOrLeftUnopened) {
    const UnreadableCase& c = GetParam();
    // The bad card is added first so it is enumerated first and the good card is read after it.
    sim::Card& bad = machine_.AddCard(c.config);
    sim::Card& good = machine_.AddCard();
    // The failure is armed before the service starts, and nthCall counts calls of that function
    // from then on.
    if (c.failingCall) kwin::FailCall(c.failingCall, c.nthCall, ERROR_INVALID_DATA);
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));

    std::vector<LoggedEvent> expected;
    if (c.listed) expected.push_back(Info(MSG_DEVICE_FOUND, bad.InstanceId()));
    expected.push_back(Info(MSG_DEVICE_FOUND, good.InstanceId()));
    EXPECT_EQ(LoggedEvents(), expected);
    // An opened bad card adds a second device file to the good card's one.
    EXPECT_EQ(kwin::OpenHandles().deviceFiles, c.opened ? 2 : 1);
    const auto watched = HandleRegistrations();
    ASSERT_FALSE(watched.empty());
    // Whatever happens to the bad card, the last handle registration is the good card's.
    EXPECT_EQ(watched.back().instanceId, good.InstanceId());
    StopAndExpectClean(service);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceDevices, ServiceDevicesUnreadable,
    ::testing::Values(
        UnreadableCase{"HardwareIdSizeQueryFails", {.hardwareIdQueryError = ERROR_INVALID_DATA}, nullptr, 0, false, false},
        UnreadableCase{"HardwareIdReadFails", {.hardwareIdReadError = ERROR_INVALID_DATA}, nullptr, 0, false, false},
        UnreadableCase{"InstanceIdLengthQueryFails", {}, "SetupDiGetDeviceInstanceIdW", 1, false, false},
        UnreadableCase{"InstanceIdReadFails", {}, "SetupDiGetDeviceInstanceIdW", 2, false, false},
        // One audio interface: with more, the next one would be tried and opened.
        UnreadableCase{"InterfaceDetailSizeQueryFails", {.audioInterfaces = 1}, "SetupDiGetDeviceInterfaceDetailW", 1,
                       true, false},
        UnreadableCase{"InterfaceDetailReadFails", {.audioInterfaces = 1}, "SetupDiGetDeviceInterfaceDetailW", 2, true,
                       false},
        UnreadableCase{"FirstInterfaceDetailFailsTheNextOpens", {}, "SetupDiGetDeviceInterfaceDetailW", 1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Records that do not hold what their header promises, in allocations of
// exactly their size: nothing happens, nothing is read outside them.
TEST_F(ServiceDevices, MalformedAndUnexpectedRecordsAreIgnored) {
    sim::Card& card = machine_.AddCard();
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    const auto watched = HandleRegistrations();
    ASSERT_EQ(watched.size(), 1u);
    // The handle the service registered for the card, used to build records that name it.
    const HANDLE cardHandle = watched[0].deviceHandle;
    const std::wstring cardInterface = sim::InterfacePath(card.InstanceId(), KSCATEGORY_AUDIO, 0);
    kwin::ClearEventLog();
    const size_t mark = Mark();

    // One record to deliver; nullData passes a null pointer instead of the record, which is then
    // only a placeholder.
    struct Case {
        const char* name;
        DWORD eventType;
        Record record;
        bool nullData = false;
    };
    std::vector<Case> cases;
    for (DWORD type : {DBT_DEVICEARRIVAL, DBT_DEVICEQUERYREMOVE, DBT_DEVICEREMOVECOMPLETE}) {
        cases.push_back({"null data", type, Record(4), true});
    }
    for (DWORD type : {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}) {
        // Three characters, shorter than the interface name prefix the service expects.
        cases.push_back({"name shorter than its prefix", type, Record::Interface(L"\\\\?")});
        cases.push_back({"empty name", type, Record::Interface(L"")});
        cases.push_back({"name not terminated", type, Record::Interface(cardInterface, false)});
        cases.push_back({"name without '#'", type, Record::Interface(L"\\\\?\\PCI")});
        Record shortInterface = Record::Interface(cardInterface);
        // The header now claims one byte less than the name's offset, while the allocation still
        // holds the whole record.
        shortInterface.as<DEV_BROADCAST_HDR>()->dbch_size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) - 1;
        cases.push_back({"interface record without a name", type, std::move(shortInterface)});
    }
    for (DWORD type : {DBT_DEVICEQUERYREMOVE, DBT_DEVICEQUERYREMOVEFAILED, DBT_DEVICEREMOVECOMPLETE}) {
        // A four-byte record: only the size field exists, and no device type is written.
        cases.push_back({"size field only", type, Record::Handle(cardHandle, sizeof(DWORD))});
        cases.push_back({"shorter than its header", type, Record::Handle(cardHandle, sizeof(DEV_BROADCAST_HDR) - 1)});
        // Only four bytes of the handle field are inside the record; where HANDLE is wider, the
        // handle is not written and the record ends inside it.
        cases.push_back({"handle record cut before its handle", type,
                         Record::Handle(cardHandle, offsetof(DEV_BROADCAST_HANDLE, dbch_handle) + 4)});
        cases.push_back({"handle of no card", type, Record::Handle(reinterpret_cast<HANDLE>(0x7ff0))});
        // Remove-complete is left out here because an interface record with that event is how a
        // card without a handle registration is removed, as the unopenable-card test shows.
        if (type != DBT_DEVICEREMOVECOMPLETE) {
            cases.push_back({"interface record where a handle one belongs", type, Record::Interface(cardInterface)});
        }
    }
    // Well-formed records of the card, with events the list does not act on.
    for (DWORD type : {DBT_DEVICEREMOVEPENDING, DBT_CUSTOMEVENT, DBT_DEVICEARRIVAL, 0x0007u}) {
        cases.push_back({"other event for the card's handle", type, Record::Handle(cardHandle)});
    }
    // A query-remove is acted on only by handle, so one naming the card by interface does nothing.
    cases.push_back({"query-remove by interface", DBT_DEVICEQUERYREMOVE, Record::Interface(cardInterface)});

    for (auto& c : cases) {
        // Names the case and event in any failure inside this loop.
        SCOPED_TRACE(std::string(c.name) + ", event 0x" + std::to_string(c.eventType));
        EXPECT_EQ(service.Control(SERVICE_CONTROL_DEVICEEVENT, c.eventType, c.nullData ? nullptr : c.record.data()),
                  NO_ERROR);
    }
    // No case logged, launched or force-closed anything.
    EXPECT_TRUE(LoggedEvents().empty());
    EXPECT_TRUE(ControlPanels(mark).empty());
    EXPECT_TRUE(ForceCloses(mark).empty());
    // The card is still listed, open and watched.
    EXPECT_EQ(kwin::OpenHandles().deviceFiles, 1);
    ASSERT_EQ(HandleRegistrations().size(), 1u);
    // The card's registration is the same one as before, so no case made the service let go of the
    // card and take it up again.
    EXPECT_EQ(HandleRegistrations()[0].deviceHandle, cardHandle);

    StopAndExpectClean(service);
    // The card is force-closed only by the shut-down.
    EXPECT_EQ(ForceCloses(mark), Pass(card.InstanceId()));
}

// Start-up walks the list holding it: a query-remove that reaches the
// handler while the second card is being opened waits for the walk, then
// finds the first card listed, opened and watched.
TEST_F(ServiceDevices, EventDeliveredWhileStartUpWalksTheList) {
    sim::Card& first = machine_.AddCard();
    sim::Card& second = machine_.AddCard();
    Signal delivered;
    std::future<kwin::RemovalResult> removal;
    // Marks the moment the query-remove is delivered to the service.
    kwin::SetServiceControlHook([&](DWORD, DWORD control, DWORD eventType) {
        if (control == SERVICE_CONTROL_DEVICEEVENT && eventType == DBT_DEVICEQUERYREMOVE) delivered.Set();
    });
    // Class lists: 1 the enumeration, 2 opening the first card, 3 the second.
    kwin::SetClassDevsHook([&](int call) {
        // The third class list is opening the second card, when the first is already listed,
        // opened and watched.
        if (call != 3) return;
        // The removal starts from inside start-up's walk, and the walk is held until the
        // query-remove has been delivered.
        removal = kwin::RequestDeviceRemovalAsync(first.InstanceId(), false);
        EXPECT_TRUE(delivered.Wait());
    });
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    ASSERT_TRUE(removal.valid());
    // The removal can finish only after the walk lets go of the list, which happens once the hook
    // returns.
    ASSERT_EQ(removal.wait_for(20s), std::future_status::ready);
    const kwin::RemovalResult result = removal.get();
    EXPECT_TRUE(result.removed);
    EXPECT_EQ(result.handlesStillOpen, 0);
    machine_.RemoveCard(first);
    kwin::SetClassDevsHook(nullptr);

    // The query-remove is logged after both cards were found, so the handler waited for the walk
    // instead of running inside it.
    EXPECT_EQ(LoggedEvents(), (std::vector<LoggedEvent>{Info(MSG_DEVICE_FOUND, first.InstanceId()),
                                                        Info(MSG_DEVICE_FOUND, second.InstanceId()),
                                                        Info(MSG_QUERY_REMOVE, first.InstanceId()),
                                                        Info(MSG_REMOVE_COMPLETE, first.InstanceId())}));
    EXPECT_EQ(ForceCloses(), Pass(first.InstanceId()));
    ASSERT_EQ(HandleRegistrations().size(), 1u);
    // Only the second card is still listed and watched.
    EXPECT_EQ(HandleRegistrations()[0].instanceId, second.InstanceId());

    const size_t mark = Mark();
    StopAndExpectClean(service);
    EXPECT_EQ(ForceCloses(mark), Pass(second.InstanceId()));
}

// A card that arrives while start-up opens and watches the enumerated cards
// is handled after the start-up launch: one control panel for it, not two.
TEST_F(ServiceDevices, ArrivalDuringStartUpStartsOneControlPanel) {
    sim::Card& present = machine_.AddCard();
    Signal delivered;
    std::future<int> arrival;
    sim::Card* arriving = nullptr;
    kwin::SetServiceControlHook([&](DWORD, DWORD control, DWORD eventType) {
        if (control == SERVICE_CONTROL_DEVICEEVENT && eventType == DBT_DEVICEARRIVAL) delivered.Set();
    });
    kwin::SetDeviceNotificationHook([&](const char* call, HDEVNOTIFY) {
        // The interface registration comes first; the second is the present card's.
        if (std::strcmp(call, "registered") != 0 || kwin::DeviceNotifications().registered != 2) return;
        // Runs at the second registration, which is the present card's, so start-up is still busy
        // when the new card arrives.
        arriving = &machine_.AddCard();
        arrival = kwin::AnnounceDeviceArrivalAsync(arriving->InstanceId());
        // Start-up is held until the arrival has been delivered.
        EXPECT_TRUE(delivered.Wait());
    });
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    ASSERT_TRUE(arrival.valid());
    ASSERT_EQ(arrival.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(arrival.get(), 2);
    kwin::SetDeviceNotificationHook(nullptr);

    // The arrival lists the card under its lowered ID.
    const std::wstring arrivedId = Lower(arriving->InstanceId());
    EXPECT_EQ(LoggedEvents(), (std::vector<LoggedEvent>{Info(MSG_DEVICE_FOUND, present.InstanceId()),
                                                        Info(MSG_DEVICE_ARRIVED, arrivedId)}));
    // Exactly two control panels: the start-up one for the present card and one for the arrived
    // card.
    EXPECT_EQ(ControlPanels(), (std::vector<Launch>{{present.InstanceId(), kConsoleSession},
                                                    {arrivedId, kConsoleSession}}));
    StopAndExpectClean(service);
}

// Shut-down takes each card off the list before it unregisters the card's
// notification: a removal delivered meanwhile finds the other card still
// listed, and an arrival delivered after the list is freed finds none.
TEST_F(ServiceDevices, EventsDeliveredDuringShutDown) {
    sim::Card& first = machine_.AddCard();
    sim::Card& second = machine_.AddCard();
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));
    HDEVNOTIFY interfaceRegistration = nullptr;
    // Finds the interface registration so the hook can tell its unregistration apart from the
    // cards'.
    for (const auto& info : kwin::DeviceNotificationRegistrations()) {
        if (info.deviceType == DBT_DEVTYP_DEVICEINTERFACE) interfaceRegistration = info.notify;
    }
    ASSERT_NE(interfaceRegistration, nullptr);
    const size_t mark = Mark();

    kwin::RemovalResult secondRemoval;
    std::atomic<bool> removalStarted{false};
    int lateArrivals = -1;
    sim::Card* late = nullptr;
    // Runs inside each unregistration the service makes during shut-down.
    kwin::SetDeviceNotificationHook([&](const char* call, HDEVNOTIFY handle) {
        if (std::strcmp(call, "unregister") != 0) return;
        if (handle == interfaceRegistration) {
            // The list is freed: a new card is not taken up any more.
            late = &machine_.AddCard();
            // Waits for the arrival's deliveries while the interface registration is being undone.
            lateArrivals = kwin::AnnounceDeviceArrivalAsync(late->InstanceId()).get();
        } else if (!removalStarted.exchange(true)) {
            // The first card is off the list and being let go of; the
            // removal's own unregistration comes back here and is let be.
            secondRemoval = kwin::SurpriseRemoveDeviceAsync(second.InstanceId()).get();
        }
    });
    // The stop's unregistrations trigger both the removal and the late arrival.
    EXPECT_EQ(service.Control(SERVICE_CONTROL_STOP), NO_ERROR);
    ASSERT_TRUE(service.WaitForExit());
    kwin::SetDeviceNotificationHook(nullptr);

    EXPECT_TRUE(secondRemoval.removed);
    EXPECT_EQ(secondRemoval.handlesStillOpen, 0);
    // The late arrival's deliveries complete though the list is already freed.
    EXPECT_EQ(lateArrivals, 2);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(LoggedEvents(), (std::vector<LoggedEvent>{Info(MSG_DEVICE_FOUND, first.InstanceId()),
                                                        Info(MSG_DEVICE_FOUND, second.InstanceId()),
                                                        Info(MSG_REMOVE_COMPLETE, second.InstanceId())}));
    // Each card force-closed once: the first by the shut-down, the second by its removal.
    std::vector<Launch> expected = Pass(first.InstanceId());
    for (const auto& launch : Pass(second.InstanceId())) expected.push_back(launch);
    // Each card is force-closed once after the mark: the first by the shut-down, the second by its
    // removal.
    EXPECT_EQ(ForceCloses(mark), expected);
    // No control panel starts, not even for the late card.
    EXPECT_TRUE(ControlPanels(mark).empty());
    // The process exits without holding any handle.
    EXPECT_EQ(service.Record().handlesLeftAtExit, 0);
    EXPECT_EQ(kwin::OpenHandles().deviceFiles, 0);
    EXPECT_EQ(kwin::OpenHandles().notifications, 0);
    ExpectEveryEventAnsweredNoError();
}

TEST(ServiceDevicesSetupClasses, MediaClassByName) {
    constexpr GUID kMedia = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    GUID guid{};
    DWORD required = 7;
    // The class name matches in any letter case, and required is set to the one GUID written.
    ASSERT_TRUE(SetupDiClassGuidsFromNameW(L"media", &guid, 1, &required));
    EXPECT_EQ(required, 1u);
    EXPECT_TRUE(IsEqualGUID(guid, kMedia));

    // Required is set to 7 before each call so that any change the call makes to it is seen.
    required = 7;
    SetLastError(0);
    // With no room for a GUID the call fails with ERROR_INSUFFICIENT_BUFFER but still reports that
    // one is needed.
    EXPECT_FALSE(SetupDiClassGuidsFromNameW(L"Media", nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 1u);

    required = 7;
    guid = GUID{};
    // An unknown class name succeeds with no GUIDs needed and leaves the buffer untouched.
    EXPECT_TRUE(SetupDiClassGuidsFromNameW(L"NoSuchClass", &guid, 1, &required));
    EXPECT_EQ(required, 0u);
    EXPECT_TRUE(IsEqualGUID(guid, GUID{}));
}

TEST(ServiceDevicesNotifications, RecipientMustBeAServiceStatusHandle) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    SetLastError(0);
    // A recipient that is not a service status handle is refused with ERROR_INVALID_HANDLE under
    // the service flag.
    EXPECT_EQ(RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(0x1234), &filter, DEVICE_NOTIFY_SERVICE_HANDLE),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    // Under the window flag the same value is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(0x1234), &filter, DEVICE_NOTIFY_WINDOW_HANDLE),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // Unregistering a handle never returned by a registration fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(0x1234)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace korvex::test
