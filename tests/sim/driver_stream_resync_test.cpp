// The stream keeps step with the card whatever the host does, on a card
// whose clock the test steps: after a callback that outlasts several halves
// the next callback is for the card's latest half, at the card's position,
// and the stream stays in step; a host told of the jump once per stall when
// it asked for that; a host that never calls outputReady, or calls it late,
// loses no half; and position and stamp are always read as a pair.
#include "tests/sim/test_host.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

using simtest::Words;

class DriverStreamResync : public simtest::HostedDriverTest {
public:
    void Open(uint32_t rate, int32_t frames) {
        card = &machine->AddCard({.model = sim::CardModel::Eight, .sampleRate = rate, .clock = sim::ClockMode::Stepped});
        ASSERT_NE(OpenDriverOnCard(), nullptr);
        frames_ = frames;
        CreateStereo(frames);
    }

    // The card's halves since the stream began, times the half's size.
    uint64_t CardPosition() const { return uint64_t{card->StreamHalves()} * static_cast<uint64_t>(frames_); }

    uint64_t DriverPosition() {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
        return Words(position);
    }

    // The callback just made serves the card's latest half: its index and
    // its position are the card's.
    void ExpectInStep(const char* when) {
        const simtest::HostCall call = host.Calls().back();
        const uint32_t halves = card->StreamHalves();
        EXPECT_EQ(Words(call.position), CardPosition()) << when;
        EXPECT_EQ(Words(call.infoPosition), CardPosition()) << when;
        EXPECT_EQ(call.half, static_cast<int32_t>((halves - 1) % 2)) << when;
    }

    int32_t frames_ = 0;
};

struct StallCase {
    uint32_t rate;
    int32_t frames;
};

// One callback that takes `ms` while the card runs on: the card signals
// every half that falls due meanwhile, and the stream must come out of it in
// step. Then one second of halves, each answered before the next.
void RunStalls(DriverStreamResync& test, simtest::TestHost& host, IASIO* driver, sim::Card* card, StallCase setup,
               bool resyncSupported) {
    const double periodMs = 1000.0 * setup.frames / setup.rate;
    const int halvesPerSecond = static_cast<int>(setup.rate / static_cast<uint32_t>(setup.frames));
    for (const int stallMs : {3, 8, 16, 20, 30, 50, 100}) {
        SCOPED_TRACE(std::to_string(setup.rate) + " Hz / " + std::to_string(setup.frames) + ", stall of " +
                     std::to_string(stallMs) + " ms");
        // Halves the card signals while the stalled callback runs.
        const int during = static_cast<int>(std::floor(stallMs / periodMs));
        host.ClearMessages();
        ASSERT_EQ(driver->start(), ASE_OK);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(card->FireHalf() && card->WaitHostAnswer(2000));

        const size_t stalled = host.CallCount();
        host.holdInCall = static_cast<int>(stalled + host.overflow());
        ASSERT_TRUE(card->FireHalf());
        ASSERT_TRUE(host.WaitCalls(stalled + 1));
        for (int i = 0; i < during; ++i) ASSERT_TRUE(card->FireHalf());
        const uint64_t overrunsBefore = card->Overruns();
        const size_t callsBefore = host.CallCount();
        host.LetGo();
        host.holdInCall = -1;
        if (during > 0) {
            // The next callback comes for the card's latest half, at once.
            ASSERT_TRUE(host.WaitCalls(callsBefore + 1));
            ASSERT_TRUE(card->WaitHostAnswer(2000)) << "the card's latest half was not answered";
            test.ExpectInStep("right after the stall");
        } else {
            ASSERT_TRUE(card->WaitHostAnswer(2000));
        }
        const uint64_t lost = during > 1 ? during - 1 : 0;
        EXPECT_EQ(host.MessagesWith(kAsioResyncRequest), lost > 0 && resyncSupported ? 1u : 0u);

        // Each half's callback has begun before the next half comes. (The
        // stalled callback's answer came after the card had moved on and may
        // stand for a later half of its parity, so the answer alone does not
        // say that the host was called.)
        const size_t callsAfter = host.CallCount();
        for (int i = 0; i < halvesPerSecond; ++i) {
            ASSERT_TRUE(card->FireHalf());
            ASSERT_TRUE(host.WaitCalls(callsAfter + static_cast<size_t>(i) + 1)) << "half " << i << " after the stall";
            ASSERT_TRUE(card->WaitHostAnswer(2000)) << "half " << i << " after the stall was not answered";
            const uint64_t position = test.DriverPosition();
            const uint64_t expected = test.CardPosition();
            ASSERT_LE(position > expected ? position - expected : expected - position,
                      static_cast<uint64_t>(setup.frames))
                << "half " << i << " after the stall";
        }
        test.ExpectInStep("a second after the stall");
        EXPECT_EQ(card->Overruns(), overrunsBefore) << "overruns after the stall";
        EXPECT_EQ(host.MessagesWith(kAsioResyncRequest), lost > 0 && resyncSupported ? 1u : 0u);
        ASSERT_EQ(driver->stop(), ASE_OK);
    }
}

TEST_F(DriverStreamResync, SingleStallsAtFortyEightKilohertz) {
    host.resyncAnswer = 1;
    Open(48000, 256);
    RunStalls(*this, host, driver, card, {48000, 256}, true);
}

TEST_F(DriverStreamResync, SingleStallsAtOneHundredNinetyTwoKilohertz) {
    host.resyncAnswer = 1;
    Open(192000, 384);
    RunStalls(*this, host, driver, card, {192000, 384}, true);
}

// Only a host that said yes to the question hears of a jump.
TEST_F(DriverStreamResync, HostThatDidNotAskGetsNoResyncRequest) {
    for (const int32_t answer : {0, 2}) {
        SCOPED_TRACE("answer " + std::to_string(answer));
        host.resyncAnswer = answer;
        if (driver == nullptr) {
            Open(48000, 256);
        } else {
            CreateStereo(256);
        }
        EXPECT_FALSE(object().resyncSupported.load());
        RunStalls(*this, host, driver, card, {48000, 256}, false);
    }
}

// A host that never calls outputReady: the stream answers the card for it
// once each callback returns, and follows the card half after half.
TEST_F(DriverStreamResync, HostThatNeverCallsOutputReadyGetsEveryHalf) {
    host.outputReadyCalls = 0;
    Open(48000, 256);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t before = host.CallCount();
        ASSERT_EQ(driver->start(), ASE_OK);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(card->FireHalf());
            ASSERT_TRUE(card->WaitHostAnswer(2000)) << "half " << i;
            ASSERT_TRUE(host.WaitCalls(before + i + 1));
            ExpectInStep("every half");
        }
        ASSERT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(host.CallCount(), before + 200);
        EXPECT_EQ(card->Overruns(), 0u);
    }
}

// outputReady after the callback has returned, but before the half is over,
// as hosts that hand the work to another thread do: nothing is lost, and the
// stream does not answer in the host's place once the host has answered.
TEST_F(DriverStreamResync, OutputReadyLateWithinTheHalfLosesNothing) {
    host.outputReadyCalls = 0;
    Open(48000, 256);
    ASSERT_EQ(driver->start(), ASE_OK);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(card->FireHalf());
        ASSERT_TRUE(host.WaitCalls(static_cast<size_t>(i) + 1));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        EXPECT_EQ(driver->outputReady(), ASE_OK);
        ASSERT_TRUE(card->WaitHostAnswer(2000)) << "half " << i;
        ExpectInStep("late answers");
    }
    EXPECT_EQ(card->Overruns(), 0u);
    EXPECT_TRUE(object().hostAnswers.load());

    // Once the host has answered, a half it leaves unanswered stays so.
    ASSERT_TRUE(card->FireHalf());
    ASSERT_TRUE(host.WaitCalls(101));
    EXPECT_FALSE(card->WaitHostAnswer(100));
    // And the stream goes on with the card's next half all the same.
    ASSERT_TRUE(card->FireHalf());
    ASSERT_TRUE(host.WaitCalls(102));
    ExpectInStep("after an unanswered half");
    ASSERT_EQ(driver->stop(), ASE_OK);
}

// A reader on another thread never sees a position and a stamp of two
// different halves. The stamp of half n is made n x 10 ms, so each pair
// tells by itself whether it belongs together.
TEST_F(DriverStreamResync, PositionAndStampAreReadAsOnePair) {
    Open(48000, 256);
    ASSERT_EQ(driver->start(), ASE_OK);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            ASIOSamples position{};
            ASIOTimeStamp stamp{};
            driver->getSamplePosition(&position, &stamp);
            const uint64_t halves = Words(position) / 256;
            if (Words(stamp) != halves * 10'000'000u) torn.fetch_add(1, std::memory_order_relaxed);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (DWORD n = 1; n <= 2000; ++n) {
        kwin::SetTimeGetTimeOverride(n * 10);
        if (!StepHalf()) break;
    }
    done.store(true, std::memory_order_release);
    reader.join();
    ASSERT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(host.CallCount(), 2000u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(torn.load(), 0u) << "of " << reads.load() << " reads";
}

}  // namespace
