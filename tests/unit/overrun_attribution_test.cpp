// Whose an overrun was: a stream of 10 ms halves where every part keeps its
// usual time but in one half, late in the way each case says. The machine's
// lateness (the card's clock, the stream thread's wake, the callback off the
// CPU) excuses an overrun only when it explains it; the rest are the
// driver's.
#include "tools/korvex-sim/commands/overrun_attribution.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace korvex::host {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kPeriod = 10 * kMs;

// Half k due at k periods, signalled 50 µs later, entered 20 µs after that,
// outputReady 30 µs in (all of it on the CPU), judged at the next deadline
// plus 50 µs, answered.
std::vector<HalfRecord> UsualHalves(size_t count) {
    std::vector<HalfRecord> halves(count);
    for (size_t k = 0; k < count; ++k) {
        HalfRecord& r = halves[k];
        r.dueNs = (k + 1) * kPeriod;
        r.signalNs = r.dueNs + 50'000;
        r.called = true;
        r.entryNs = r.signalNs + 20'000;
        r.readyNs = r.entryNs + 30'000;
        r.doneNs = r.readyNs + 5'000;
        r.cpuKnown = true;
        r.callbackCpuNs = 30'000;
        r.checkNs = r.dueNs + kPeriod + 50'000;
        r.checked = true;
        r.answered = true;
    }
    return halves;
}

// Delays one half's callback by `ns` from its entry on: the answer comes later.
void DelayFromEntry(HalfRecord& r, uint64_t ns) {
    r.entryNs += ns;
    r.readyNs += ns;
    r.doneNs += ns;
}

struct Case {
    const char* what;
    std::function<void(std::vector<HalfRecord>&)> make;  // changes half 10 (and its neighbours)
    Cause cause;
    bool machines;
};

TEST(OverrunAttribution, TheMachinesLatenessExcusesAnOverrunOnlyWhereItExplainsIt) {
    const Case cases[] = {
        {"the card's clock signalled 11 ms late, the host answered at once",
         [](auto& h) {
             h[10].signalNs += 11 * kMs;
             DelayFromEntry(h[10], 11 * kMs);
             h[10].answered = false;
         },
         Cause::ClockLate, true},
        {"the stream thread woke 12 ms after the signal",
         [](auto& h) {
             DelayFromEntry(h[10], 12 * kMs);
             h[10].answered = false;
         },
         Cause::WakeLate, true},
        {"the callback was off the CPU for 11 ms",
         [](auto& h) {
             h[10].readyNs += 11 * kMs;
             h[10].doneNs += 11 * kMs;
             h[10].answered = false;
         },
         Cause::CallbackLong, true},
        {"the callback computed for 11 ms",
         [](auto& h) {
             h[10].readyNs += 11 * kMs;
             h[10].doneNs += 11 * kMs;
             h[10].callbackCpuNs += 11 * kMs;
             h[10].answered = false;
         },
         Cause::CallbackLong, false},
        {"clock and wake on time, the card judged before its deadline",
         [](auto& h) {
             h[10].checkNs = h[10].readyNs - 1'000;
             h[10].doneNs = h[10].readyNs;
             h[10].answered = false;
         },
         Cause::OnTime, false},
        {"the clock 1 ms late, the callback computing for 10 ms: the clock does not explain it",
         [](auto& h) {
             h[10].signalNs += 1 * kMs;
             DelayFromEntry(h[10], 1 * kMs);
             h[10].readyNs += 10 * kMs;
             h[10].doneNs += 10 * kMs;
             h[10].callbackCpuNs += 10 * kMs;
             h[10].answered = false;
         },
         Cause::CallbackLong, false},
        {"outputReady called just in time by a callback that computed, returned after the card's check",
         [](auto& h) {
             h[10].readyNs = h[10].checkNs - 1'000;
             h[10].doneNs = h[10].checkNs + 1'000;
             h[10].callbackCpuNs = h[10].readyNs - h[10].entryNs;
             h[10].answered = false;
         },
         Cause::OutputReadyLate, false},
        {"outputReady under way as the card looked, the clock 9.9 ms late",
         [](auto& h) {
             h[10].signalNs += 9'900'000;
             DelayFromEntry(h[10], 9'900'000);
             h[10].checkNs = h[10].dueNs + kPeriod + 10'000;
             h[10].readyNs = h[10].checkNs - 1'000;
             h[10].doneNs = h[10].checkNs + 1'000;
             h[10].answered = false;
         },
         Cause::OutputReadyLate, true},
        {"the clock a period late, the card looking right after its late signal (the next deadline was due)",
         [](auto& h) {
             h[10].signalNs = h[10].dueNs + 10'500'000;
             h[10].entryNs = h[10].signalNs + 20'000;
             h[10].readyNs = h[10].entryNs + 30'000;
             h[10].doneNs = h[10].readyNs + 5'000;
             h[10].checkNs = h[10].signalNs + 30'000;
             h[10].answered = false;
         },
         Cause::ClockLate, true},
        {"answered before the card's check, and still not seen",
         [](auto& h) { h[10].answered = false; }, Cause::CheckLate, false},
        {"the clock on time and the thread running, but no callback for the half",
         [](auto& h) {
             h[10].called = false;
             h[10].answered = false;
         },
         Cause::NoCallback, false},
        {"the card's clock signalled 7 ms late and the next half overtook it",
         [](auto& h) {
             h[10].signalNs += 7 * kMs;
             h[10].called = false;
             h[10].answered = false;
         },
         Cause::ClockLate, true},
        {"the stream thread first ran 2 ms after the next half's signal, and the stream served that one",
         [](auto& h) {
             h[10].called = false;
             h[10].answered = false;
             DelayFromEntry(h[11], 2 * kMs);
         },
         Cause::WakeLate, true},
        {"the next half served at its usual time, this one dropped",
         [](auto& h) {
             h[10].called = false;
             h[10].answered = false;
             DelayFromEntry(h[11], kMs / 2);
         },
         Cause::NoCallback, false},
        {"the stream thread first ran after the half's next signal",
         [](auto& h) {
             h[10].called = false;
             h[10].answered = false;
             h[11].answered = false;
             DelayFromEntry(h[11], 15 * kMs);
             DelayFromEntry(h[12], 5 * kMs);
         },
         Cause::WakeLate, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HalfRecord> halves = UsualHalves(40);
        const Attribution usual = Attribute(halves, kPeriod);
        EXPECT_EQ(usual.overruns, 0u);
        c.make(halves);
        const Attribution a = Attribute(halves, kPeriod);
        const size_t cause = static_cast<size_t>(c.cause);
        EXPECT_GE(a.count[cause], 1u) << CauseSummary(a);
        EXPECT_EQ(a.machine[cause], c.machines ? a.count[cause] : 0u);
        if (c.machines) {
            EXPECT_EQ(a.driverOverruns(), 0u) << CauseSummary(a);
        } else {
            EXPECT_EQ(a.driverOverruns(), a.overruns) << CauseSummary(a);
            EXPECT_GE(a.driverOverruns(), 1u);
        }
    }
}

TEST(OverrunAttribution, AHalfLostToTheMachineIsCountedApartFromOneTheDriverLost) {
    std::vector<HalfRecord> halves = UsualHalves(40);
    halves[10].signalNs += 7 * kMs;  // overtaken by the next signal
    halves[10].called = false;
    halves[10].answered = false;
    halves[20].called = false;  // the thread was there: no reason
    halves[20].answered = false;
    // The stream stopped after the callback of half 37: 38 judged and never
    // served (the thread did not come again before the stop), 39 in flight.
    for (size_t k = 38; k < 40; ++k) {
        halves[k].called = false;
        halves[k].answered = false;
    }
    halves[39].checked = false;
    const Attribution a = Attribute(halves, kPeriod);
    EXPECT_EQ(a.overruns, 3u);
    EXPECT_EQ(a.machineUncalled, 2u);
    EXPECT_EQ(a.driverOverruns(), 1u);
    EXPECT_EQ(a.count[static_cast<size_t>(Cause::NoCallback)], 1u);
}

// A host callback of three periods: the halves that came while it ran are
// dropped once the next one is there (the stream goes on with the newest),
// and are the long callback's, not the driver's. The same half dropped while
// no callback held the thread is the driver's.
TEST(OverrunAttribution, AHalfDroppedBehindALongHostCallbackIsTheCallbacks) {
    std::vector<HalfRecord> halves = UsualHalves(20);
    halves[5].readyNs += 3 * kPeriod;  // the host sleeps in its callback
    halves[5].doneNs += 3 * kPeriod;
    halves[5].callbackCpuNs = 30'000;  // asleep, off the CPU
    halves[5].answered = false;
    for (size_t k = 6; k < 8; ++k) {
        halves[k].called = false;
        halves[k].answered = false;
    }
    Attribution a = Attribute(halves, kPeriod);
    EXPECT_EQ(a.overruns, 3u);
    EXPECT_EQ(a.driverOverruns(), 0u);
    EXPECT_EQ(a.machineUncalled, 2u);
    EXPECT_EQ(a.count[static_cast<size_t>(Cause::CallbackLong)], 3u);

    halves = UsualHalves(20);
    halves[6].called = false;
    halves[6].answered = false;
    a = Attribute(halves, kPeriod);
    EXPECT_EQ(a.driverOverruns(), 1u);
    EXPECT_EQ(a.count[static_cast<size_t>(Cause::NoCallback)], 1u);
}

}  // namespace
}  // namespace korvex::host
