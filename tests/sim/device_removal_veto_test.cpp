// Windows' rule for a removal that asks first: it fails while any handle to
// the device is still open once every notified owner has answered; a handle
// its owner closes on the query does not count. (Wine has no Plug and Play
// device of this kind to query, so this runs on the simulated machine only.)
#include "platform/posix/machine/kernel.h"
#include "platform/posix/machine/kernel_pnp.h"
#include "sim/machine.h"
#include "sim/pnp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One handle holder watching the card. It records each notification action in the order received,
// and closeOnQuery decides whether it gives up its handle when asked about removal.
struct Owner {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::vector<CM_NOTIFY_ACTION> actions;
    bool closeOnQuery = true;
};

// Always answers ERROR_SUCCESS, so an owner never vetoes the removal itself, which is why
// vetoedByRecipient stays false. Setting file to INVALID_HANDLE_VALUE stops a second query from
// closing the handle again and tells the test that the handle has gone.
DWORD CALLBACK OwnerCallback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA, DWORD) {
    auto* owner = static_cast<Owner*>(context);
    owner->actions.push_back(action);
    if (action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE && owner->closeOnQuery && owner->file != INVALID_HANDLE_VALUE) {
        CloseHandle(owner->file);
        owner->file = INVALID_HANDLE_VALUE;
    }
    return ERROR_SUCCESS;
}

class RemovalVeto : public testing::Test {
protected:
    // Each test gets a fresh simulated machine. The handle baseline is taken before cfgmgr32 is
    // loaded, and the two notification functions are resolved by name from that library.
    void SetUp() override {
        machine.emplace();
        baseline = kwin::OpenHandles();
        cfgmgr32 = LoadLibraryW(L"cfgmgr32.dll");
        ASSERT_NE(cfgmgr32, nullptr);
        registerNotification =
            ProcAddressAs<CM_Register_Notification_t>(GetProcAddress(cfgmgr32, "CM_Register_Notification"));
        unregisterNotification =
            ProcAddressAs<CM_Unregister_Notification_t>(GetProcAddress(cfgmgr32, "CM_Unregister_Notification"));
        ASSERT_NE(registerNotification, nullptr);
        ASSERT_NE(unregisterNotification, nullptr);
    }
    // FreeLibrary must come before the checks, because the cfgmgr32 reference count must be back
    // at zero by then. The machine is destroyed last, after its handles have been counted.
    void TearDown() override {
        FreeLibrary(cfgmgr32);
        EXPECT_EQ(kwin::OpenHandles(), baseline);
        EXPECT_EQ(kwin::Cfgmgr32References(), 0);
        machine.reset();
    }

    // Opens interface 1 with read and write sharing, so the same card can be opened several times
    // at once, as two of the tests do.
    HANDLE Open(const sim::Card& card) {
        return CreateFileW(card.InterfacePath(1).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // The filter copies owner.file, so the handle must be open before Watch is called. The owner
    // is the callback context and must outlive the registration.
    HCMNOTIFICATION Watch(Owner& owner) {
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof(filter);
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
        filter.u.DeviceHandle.hTarget = owner.file;
        HCMNOTIFICATION notify = nullptr;
        EXPECT_EQ(registerNotification(&filter, &owner, &OwnerCallback, &notify), CR_SUCCESS);
        return notify;
    }

    std::optional<sim::Machine> machine;
    kwin::HandleCounts baseline;
    HMODULE cfgmgr32 = nullptr;
    CM_Register_Notification_t registerNotification = nullptr;
    CM_Unregister_Notification_t unregisterNotification = nullptr;
};

TEST_F(RemovalVeto, AnotherProgramsOpenHandleMakesTheQueryFail) {
    sim::Card& card = sim::ArriveCard(*machine, {});
    Owner watcher;  // closes on the query
    watcher.file = Open(card);
    HCMNOTIFICATION notify = Watch(watcher);
    // This handle has no registration, so nothing asks its holder to close it.
    HANDLE other = Open(card);  // another program's handle, never told
    ASSERT_NE(other, INVALID_HANDLE_VALUE);

    const kwin::RemovalResult refused = sim::RequestRemoval(*machine, card, false);
    EXPECT_FALSE(refused.removed);
    EXPECT_FALSE(refused.vetoedByRecipient);
    // The watcher closed its own handle on the query. Only the unnotified handle was still open
    // when the answers were in, and that alone fails the removal.
    EXPECT_EQ(refused.handlesOpenAtQuery, 1);
    EXPECT_EQ(machine->Cards().size(), 1u);
    EXPECT_EQ(watcher.actions,
              (std::vector<CM_NOTIFY_ACTION>{CM_NOTIFY_ACTION_DEVICEQUERYREMOVE,
                                             CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED}));

    CloseHandle(other);
    // The watcher's handle is already closed, so a second query closes nothing. Removal now
    // depends only on the other handle having gone.
    const kwin::RemovalResult done = sim::RequestRemoval(*machine, card, false);
    EXPECT_TRUE(done.removed);
    EXPECT_EQ(done.handlesOpenAtQuery, 0);
    EXPECT_EQ(watcher.actions.back(), CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(unregisterNotification(notify), CR_SUCCESS);
}

TEST_F(RemovalVeto, OwnersThatCloseOnTheQueryLetTheRemovalComplete) {
    sim::Card& card = sim::ArriveCard(*machine, {});
    Owner first;
    Owner second;
    first.file = Open(card);
    second.file = Open(card);
    HCMNOTIFICATION a = Watch(first);
    HCMNOTIFICATION b = Watch(second);
    const kwin::RemovalResult removal = sim::RequestRemoval(*machine, card, false);
    EXPECT_TRUE(removal.removed);
    EXPECT_EQ(removal.handlesOpenAtQuery, 0);
    // Both owners closed on the query, so the card has no open files after removal.
    EXPECT_EQ(card.OpenFiles(), 0);
    EXPECT_EQ(unregisterNotification(a), CR_SUCCESS);
    EXPECT_EQ(unregisterNotification(b), CR_SUCCESS);
}

TEST_F(RemovalVeto, AWatcherThatKeepsItsHandleOpenMakesTheQueryFail) {
    sim::Card& card = sim::ArriveCard(*machine, {});
    Owner keeper;
    // This owner keeps its handle through the query, so the removal fails even though the callback
    // returned ERROR_SUCCESS.
    keeper.closeOnQuery = false;
    keeper.file = Open(card);
    HCMNOTIFICATION notify = Watch(keeper);
    const kwin::RemovalResult removal = sim::RequestRemoval(*machine, card, false);
    EXPECT_FALSE(removal.removed);
    EXPECT_EQ(removal.handlesOpenAtQuery, 1);
    EXPECT_EQ(keeper.actions.back(), CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED);
    EXPECT_EQ(unregisterNotification(notify), CR_SUCCESS);
    // The callback never closed this handle, so the test closes it itself, after unregistering, so
    // that TearDown's handle count balances.
    CloseHandle(keeper.file);
}

}  // namespace
