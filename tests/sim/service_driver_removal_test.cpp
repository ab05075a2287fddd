// The service and the driver on one machine: a host streams through the
// driver while the service watches the card, and Windows asks to remove it.
// The service's force-close pass reaches no window of the host; the driver
// lets go on its own notification, so the removal goes ahead, logged as
// always, whether or not the host supports kAsioResetRequest.
#include "tests/sim/service_devices_fixture.h"

#include "asio/com/server_counts.h"
#include "sim/pnp.h"
#include "tests/sim/driver_fixture.h"
#include "tests/sim/reset_host.h"

#include <cstdio>

namespace korvex::test {
namespace {

class ServiceAndDriver : public ServiceDevices, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceAndDriver, QueryRemoveWhileAHostStreamsSucceedsWithNoHandleLeftOpen) {
    const bool supportsReset = GetParam();
    sim::Card& card = machine_.AddCard();
    const std::wstring id = card.InstanceId();
    sim::ServiceProcess service;
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));

    simtest::ResetHost host;
    host.supportsReset = supportsReset;
    IASIO* driver = simtest::CreateDriverObject();
    ASSERT_NE(driver, nullptr);
    host.driver = driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[2] = {{0, 0, {}}, {1, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 2, 480, host.table()), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitHalves(4));
    EXPECT_EQ(card.OpenFiles(), 2);  // the service's and the driver's

    const auto query = simtest::Clock::now();
    const kwin::RemovalResult removal = sim::RequestRemoval(machine_, card, false);
    std::printf("removal asked and completed in %.1f ms\n", simtest::MsSince(query));
    EXPECT_TRUE(removal.removed);
    EXPECT_FALSE(removal.vetoedByRecipient);
    EXPECT_EQ(removal.handlesOpenAtQuery, 0);
    EXPECT_EQ(removal.handlesStillOpen, 0);
    EXPECT_EQ(LoggedEvents(), (std::vector<LoggedEvent>{Info(MSG_DEVICE_FOUND, id), Info(MSG_QUERY_REMOVE, id),
                                                        Info(MSG_REMOVE_COMPLETE, id)}));
    EXPECT_EQ(ForceCloses(), Pass(id));
    if (supportsReset) {
        EXPECT_TRUE(host.WaitResets(1));
    }

    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(host.Resets(), supportsReset ? 1 : 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    StopAndExpectClean(service);
}

INSTANTIATE_TEST_SUITE_P(ServiceDevices, ServiceAndDriver, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HostSupportsReset" : "HostWithoutReset"; });

}  // namespace
}  // namespace korvex::test
