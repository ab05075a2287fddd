// The card goes away under a streaming host, and comes back: the driver lets
// go, tells the host (kAsioResetRequest, when the host supports it), answers
// every later call at once, and takes the card again on init.
#include "asio/driver/card_watch.h"
#include "asio/driver/models.h"
#include "platform/posix/machine/kernel_pnp.h"
#include "sim/pnp.h"
#include "tests/sim/driver_fixture.h"
#include "tests/sim/reset_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace simtest {
namespace {

class DriverCardLoss : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        baselineCfgmgr32 = kwin::Cfgmgr32References();
        baselineThreads = kwin::OpenHandles();
    }
    void TearDown() override {
        DriverTest::TearDown();
        EXPECT_EQ(kwin::Cfgmgr32References(), baselineCfgmgr32) << "cfgmgr32.dll left loaded";
        EXPECT_TRUE(kwin::DeviceNotificationRegistrations().empty());
    }

    // init, buffers for two outputs and two inputs, start; waits for halves.
    void Stream(IASIO* driver, ResetHost& host) {
        host.driver = driver;
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[4] = {{0, 0, {}}, {0, 1, {}}, {1, 0, {}}, {1, 1, {}}};
        ASSERT_EQ(driver->createBuffers(infos, 4, 480, host.table()), ASE_OK);
        const size_t before = host.Halves();
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(host.WaitHalves(before + 4));
    }

    // Every call after the loss answers at once, as the host expects it.
    void ExpectCallsAfterLoss(IASIO* driver, ResetHost& host) {
        Clock::time_point start = Clock::now();
        EXPECT_EQ(driver->stop(), ASE_OK);
        const double stopMs = MsSince(start);
        start = Clock::now();
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        const double disposeMs = MsSince(start);
        EXPECT_LT(stopMs, 50.0);
        EXPECT_LT(disposeMs, 50.0);
        ASIOBufferInfo infos[1] = {{0, 0, {}}};
        EXPECT_EQ(driver->createBuffers(infos, 1, 480, host.table()), ASE_HWMalfunction);
        EXPECT_EQ(driver->start(), ASE_HWMalfunction);
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        char message[128] = {};
        driver->getErrorMessage(message);
        EXPECT_STREQ(message, korvex::kRemovedMessage);
        std::printf("after the loss: stop %.2f ms, disposeBuffers %.2f ms\n", stopMs, disposeMs);
    }

    void ReleaseWithin50Ms(IASIO* driver) {
        const Clock::time_point start = Clock::now();
        Release(driver);
        const double ms = MsSince(start);
        EXPECT_LT(ms, 50.0);
        std::printf("Release after the loss: %.2f ms\n", ms);
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }

    int baselineCfgmgr32 = 0;
    kwin::HandleCounts baselineThreads;
};

// A card that stops without any word from Windows (its driver crashed or
// reset): the stream's silence is the only sign.
TEST_F(DriverCardLoss, SilentCardIsNoticedAndTheHostToldOnceWithin500Ms) {
    for (const bool supportsReset : {true, false}) {
        SCOPED_TRACE(supportsReset ? "host supports kAsioResetRequest" : "host does not");
        sim::Card& card = machine->AddCard({});
        ResetHost host;
        host.supportsReset = supportsReset;
        IASIO* driver = CreateDriver();
        Stream(driver, host);

        card.MarkRemoved();
        const Clock::time_point stopped = Clock::now();
        if (supportsReset) {
            ASSERT_TRUE(host.WaitResets(1, 2000));
            const double sinceLastHalf =
                std::chrono::duration<double, std::milli>(host.LastReset() - host.LastHalf()).count();
            EXPECT_LT(sinceLastHalf, 500.0);
            EXPECT_NE(host.ResetThread(), host.HalfThread());
            std::printf("last half to kAsioResetRequest: %.1f ms\n", sinceLastHalf);
        } else {
            // Asked, not told; the card is let go all the same.
            for (int i = 0; i < 100 && host.Asked() == 0; ++i) Sleep(10);
            EXPECT_EQ(host.Asked(), 1);
            EXPECT_LT(MsSince(stopped), 600.0);
        }
        for (int i = 0; i < 100 && card.OpenFiles() != 0; ++i) Sleep(5);
        EXPECT_EQ(card.OpenFiles(), 0) << "the lost card's handle is closed";
        Sleep(300);  // no second message for the same loss
        EXPECT_EQ(host.Resets(), supportsReset ? 1 : 0);
        ExpectCallsAfterLoss(driver, host);
        ReleaseWithin50Ms(driver);
        machine->RemoveCard(card);
    }
}

// A slow card (no half for a while, but it answers) is not taken for a lost one.
TEST_F(DriverCardLoss, SlowCardIsKeptWhenItAnswers) {
    sim::Card& card = machine->AddCard({.clock = sim::ClockMode::Stepped});
    ResetHost host;
    IASIO* driver = CreateDriver();
    host.driver = driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[2] = {{0, 0, {}}, {1, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 2, 480, host.table()), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(card.FireHalf());
    ASSERT_TRUE(host.WaitHalves(1));
    Sleep(700);  // more than three stall periods without a half
    ASSERT_TRUE(card.FireHalf());
    ASSERT_TRUE(host.WaitHalves(2));
    EXPECT_EQ(host.Resets(), 0);
    EXPECT_EQ(host.Asked(), 0);
    EXPECT_EQ(card.ClaimedBy().has_value(), true);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

// Windows asks first: the driver closes its handle before it answers, so the
// removal goes ahead; the host is told from the watch, not the stream thread.
TEST_F(DriverCardLoss, QueryRemoveLetsGoWithin1SecondAndTheRemovalCompletes) {
    for (const bool supportsReset : {true, false}) {
        SCOPED_TRACE(supportsReset ? "host supports kAsioResetRequest" : "host does not");
        sim::Card& card = sim::ArriveCard(*machine, {});
        ResetHost host;
        host.supportsReset = supportsReset;
        IASIO* driver = CreateDriver();
        Stream(driver, host);

        const Clock::time_point query = Clock::now();
        const kwin::RemovalResult removal = kwin::QueryDeviceRemoval(card.InstanceId(), false);
        const double queryMs = MsSince(query);
        EXPECT_FALSE(removal.vetoedByRecipient);
        EXPECT_EQ(removal.handlesOpenAtQuery, 0);
        EXPECT_EQ(card.OpenFiles(), 0);
        EXPECT_FALSE(card.ClaimedBy().has_value());
        EXPECT_LT(queryMs, 1000.0);
        std::printf("query to handle closed (the query's answer): %.2f ms\n", queryMs);
        EXPECT_TRUE(sim::CompleteRemoval(*machine, card).removed);

        if (supportsReset) {
            ASSERT_TRUE(host.WaitResets(1));
            EXPECT_NE(host.ResetThread(), host.HalfThread());
        }
        Sleep(100);
        EXPECT_EQ(host.Resets(), supportsReset ? 1 : 0);
        ExpectCallsAfterLoss(driver, host);
        ReleaseWithin50Ms(driver);
    }
}

// The removal is refused elsewhere: the driver opens and claims the card
// again and tells the host again, which restarts on it.
TEST_F(DriverCardLoss, FailedQueryTakesTheCardAgainAndTheHostRestarts) {
    sim::Card& card = sim::ArriveCard(*machine, {});
    ResetHost host;
    IASIO* driver = CreateDriver();
    Stream(driver, host);

    const kwin::RemovalResult removal = kwin::QueryDeviceRemoval(card.InstanceId(), /*vetoedByOtherProgram=*/true);
    EXPECT_FALSE(removal.removed);
    ASSERT_TRUE(host.WaitResets(2));  // let go on the query, taken again on its failure
    for (int i = 0; i < 100 && !card.ClaimedBy().has_value(); ++i) Sleep(5);
    EXPECT_TRUE(card.ClaimedBy().has_value());
    EXPECT_EQ(card.OpenFiles(), 1);

    // What a host does on the reset request.
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    Stream(driver, host);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    Sleep(100);
    EXPECT_EQ(host.Resets(), 2);
}

// Pulled without a word, then plugged in again: the object tells a waiting
// host once when the card is back, takes it again on init and streams; a new
// object streams too.
TEST_F(DriverCardLoss, CardThatComesBackIsTakenAgainByInitAndByANewObject) {
    sim::Card& card = sim::ArriveCard(*machine, {});
    const std::wstring instanceId = card.InstanceId();
    ResetHost host;
    IASIO* driver = CreateDriver();
    Stream(driver, host);

    EXPECT_TRUE(sim::SurpriseRemoval(*machine, card).removed);
    ASSERT_TRUE(host.WaitResets(1));
    for (int i = 0; i < 100 && card.OpenFiles() != 0; ++i) Sleep(5);
    EXPECT_EQ(card.OpenFiles(), 0);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);  // not back yet

    sim::Card& back = sim::ArriveCard(*machine, {.instanceId = instanceId});
    ASSERT_TRUE(host.WaitResets(2));  // the host waits: it is told once more
    Sleep(100);
    EXPECT_EQ(host.Resets(), 2);

    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    Stream(driver, host);
    EXPECT_EQ(back.ClaimedBy().has_value(), true);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    Release(driver);

    ResetHost second;
    IASIO* fresh = CreateDriver();
    Stream(fresh, second);
    EXPECT_EQ(fresh->stop(), ASE_OK);
    EXPECT_EQ(fresh->disposeBuffers(), ASE_OK);
}

// A host that drops the object from inside the reset request (on the
// watch's thread): the object and its watch go, nothing is left behind.
TEST_F(DriverCardLoss, HostReleasingInsideTheResetRequestLeavesNothing) {
    sim::Card& card = sim::ArriveCard(*machine, {});
    ResetHost host;
    IASIO* driver = CreateDriver();
    Stream(driver, host);
    std::atomic<bool> released{false};
    host.onReset = [&] {
        driver->stop();
        driver->disposeBuffers();
        driver->Release();
        released = true;
    };
    Forget(driver);
    EXPECT_TRUE(sim::SurpriseRemoval(*machine, card).removed);
    ASSERT_TRUE(host.WaitResets(1));
    // The object goes on the watch thread once the host has returned.
    for (int i = 0; i < 200 && DllCanUnloadNow() != S_OK; ++i) Sleep(5);
    EXPECT_TRUE(released);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    Sleep(50);  // the watch thread leaves the library
}

}  // namespace
}  // namespace simtest
