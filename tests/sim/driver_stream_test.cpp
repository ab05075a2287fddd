// The streaming engine on a card whose half clock the test steps: start and
// stop, the stream thread's callbacks to the host with positions, stamps and
// the time record, outputReady, the thread's scheduling, and what every
// refused request or failed call leaves behind.
#include "tests/sim/card_client.h"
#include "tests/sim/test_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using simtest::Words;
using sim::devctl::kControl;
using sim::devctl::kEvents;
using sim::devctl::kMapBuffers;
using sim::devctl::kPosition;
using sim::devctl::kStop;
using sim::devctl::kUnmapBuffers;
using IdList = std::vector<uint32_t>;

// The exact flag set every time-info callback must carry; tests compare with equality, so a change
// bit such as kSampleRateChanged left set would fail the check.
constexpr uint32_t kValidFlags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;

// Fixture for the stream tests: driver, card, host and object() come from HostedDriverTest, and
// every test here drives the card one half at a time through StepHalf or FireHalf.
class DriverStream : public simtest::HostedDriverTest {
protected:
    void SetUp() override {
        HostedDriverTest::SetUp();
        // Threads() is indexed from 0 as the first stream thread of the current test; without this
        // reset, records left by earlier tests would shift every index.
        kwin::ResetThreadHistory();
    }

    // A stereo session on the stepped card, started.
    void StartStereo(int32_t frames = 256) {
        // A failed ASSERT here returns only from this helper, so the calling test goes on and its
        // own later asserts report the failure.
        ASSERT_NE(OpenDriver(), nullptr);
        CreateStereo(frames);
        ASSERT_EQ(driver->start(), ASE_OK);
    }

    // Returns a fresh copy each call; callers that compare several fields hold one snapshot rather
    // than calling again.
    static std::vector<kwin::ThreadRecord> Threads() { return kwin::ThreadHistory(); }

    // Waits until the n-th stream thread (0 = first) has ended.
    static bool WaitThreadFinished(size_t index, int milliseconds = 2000) {
        // Polls every 2 ms until the deadline; false means the thread either was never created or
        // did not finish in time. The index counts threads made since SetUp's reset.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const std::vector<kwin::ThreadRecord> threads = Threads();
            if (threads.size() > index && threads[index].finished) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // A non-OK return is recorded as a failure but does not abort; the zero-initialised position
    // is then returned, and the stamp is thrown away.
    ASIOSamples Position() {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
        return position;
    }

    // Whether the driver's event is signalled (takes the signal).
    static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
    // A zero-timeout wait consumes any pending signal, so a later check sees only sets made after
    // this point.
    void DrainHostEvents() {
        for (HANDLE e : {object().output0ReadyEvent, object().output1ReadyEvent, object().hostOutputEvent}) Signalled(e);
    }
    // Each check also consumes the signal it finds, so a second call right after reports clear;
    // when labels the failure.
    void ExpectHostEventsClear(const char* when) {
        EXPECT_FALSE(Signalled(object().output0ReadyEvent)) << when;
        EXPECT_FALSE(Signalled(object().output1ReadyEvent)) << when;
        EXPECT_FALSE(Signalled(object().hostOutputEvent)) << when;
    }
};

// With 256 frames, callback k (from 0) gets half k % 2 and position 256 * (k + 1): 256, 512, 768
// and 1024 over four halves.
TEST_F(DriverStream, HalvesAlternateAndPositionsCountFromBufferSize) {
    StartStereo(256);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(StepHalf()) << "half " << i;
    // Calls() is read only after four callbacks are recorded, so the per-call checks never see a
    // partial list.
    ASSERT_TRUE(host.WaitCalls(4));

    const std::vector<kwin::ThreadRecord> threads = Threads();
    ASSERT_EQ(threads.size(), 1u);
    const std::vector<simtest::HostCall> calls = host.Calls();
    for (size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE("callback " + std::to_string(k));
        const simtest::HostCall& call = calls[k];
        EXPECT_TRUE(call.timeInfo);
        EXPECT_EQ(call.half, static_cast<int32_t>(k % 2));
        EXPECT_EQ(call.directProcess, ASIOFalse);
        EXPECT_EQ(Words(call.position), 256 * (k + 1));
        EXPECT_EQ(Words(call.infoPosition), 256 * (k + 1));
        // The stamp handed to the host and the system time in the record must be the same value.
        EXPECT_EQ(Words(call.systemTime), Words(call.stamp));
        EXPECT_EQ(call.flags, kValidFlags);
        EXPECT_EQ(call.sampleRate, 48000.0);
        // The pointer passed to the host is the driver's own asioTime, not a copy.
        EXPECT_EQ(call.params, &object().asioTime) << "the driver's own record";
        EXPECT_EQ(call.threadId, threads[0].threadId);
        // Every callback runs on the one stream thread, never on the thread that called start.
        EXPECT_NE(call.threadId, GetCurrentThreadId());
    }

    // Stopped, the last position and stamp stay readable.
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    ASSERT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
    // Four halves of 256 frames: 4 × 256 = 1024, still readable after stop.
    EXPECT_EQ(Words(position), 1024u);
    EXPECT_EQ(Words(stamp), Words(calls.back().stamp));

    // A new start counts from the beginning again, on a new thread.
    ASSERT_EQ(driver->start(), ASE_OK);
    // Read before any half is stepped, so 0 shows the count was reset by start itself.
    EXPECT_EQ(Words(Position()), 0u);
    ASSERT_TRUE(StepHalf());
    ASSERT_TRUE(host.WaitCalls(5));
    // Index 4 is the first callback of the second run: half 0 again at 256, on the second recorded
    // thread.
    const simtest::HostCall restarted = host.Calls()[4];
    EXPECT_EQ(restarted.half, 0);
    EXPECT_EQ(Words(restarted.position), 256u);
    ASSERT_EQ(Threads().size(), 2u);
    EXPECT_EQ(restarted.threadId, Threads()[1].threadId);
    ASSERT_EQ(driver->stop(), ASE_OK);

    // New buffers start the position at 0 as well.
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    // Creating buffers again resets the position even though no start followed.
    CreateStereo(256);
    EXPECT_EQ(Words(Position()), 0u);
}

// Host answers 0 and 2 both lead to plain bufferSwitch calls with no time record.
TEST_F(DriverStream, HostWithoutTimeInfoGetsPlainBufferSwitches) {
    ASSERT_NE(OpenDriver(), nullptr);
    for (int32_t answer : {0, 2}) {
        SCOPED_TRACE("time info answer " + std::to_string(answer));
        host.timeInfoAnswer = answer;
        CreateStereo(128);
        // The host's call list is never cleared between rounds, so each round's calls are read
        // from index before onward.
        const size_t before = host.CallCount();
        ASSERT_EQ(driver->start(), ASE_OK);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(StepHalf()) << "half " << i;
        ASSERT_EQ(driver->stop(), ASE_OK);

        const std::vector<simtest::HostCall> calls = host.Calls();
        ASSERT_EQ(calls.size(), before + 3);
        for (size_t k = 0; k < 3; ++k) {
            const simtest::HostCall& call = calls[before + k];
            EXPECT_FALSE(call.timeInfo) << k;
            EXPECT_EQ(call.half, static_cast<int32_t>(k % 2)) << k;
            EXPECT_EQ(call.directProcess, ASIOFalse) << k;
            // Positions restart per run: 128, 256, 384 for the three halves.
            EXPECT_EQ(Words(call.position), 128 * (k + 1)) << k;
        }
        // The time record is not filled for such a host.
        const AsioTimeInfo& info = object().asioTime.timeInfo;
        // The record stays zero because nothing in these plain-host runs writes it.
        EXPECT_EQ(Words(info.samplePosition), 0u);
        EXPECT_EQ(Words(info.systemTime), 0u);
        EXPECT_EQ(info.flags, 0u);
        // Disposed each round so the next CreateStereo starts from fresh buffers and a zero
        // position.
        ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

// outputReady answers ASE_OK even with no stream running, but it must set none of the three
// events.
TEST_F(DriverStream, OutputReadyOutsideTheStreamSetsNoEvent) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo();
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    ExpectHostEventsClear("before start");

    // Two halves are stepped so the second stop happens after a real stream has run and answered.
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(StepHalf());
    ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->stop(), ASE_OK);
    DrainHostEvents();  // a last answer the ending thread did not take
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    ExpectHostEventsClear("after stop");
}

// Two outputReady calls for one half must leave only one answer pending, not a spare one.
TEST_F(DriverStream, TwoOutputReadyCallsInOneHalfCountAsOne) {
    // Both calls are made inside the callback, before the stream thread can
    // take the first.
    host.outputReadyCalls = 2;
    StartStereo();
    ASSERT_TRUE(StepHalf());

    // The host does not answer half 1: the spare call must not stand in for
    // it. The stream goes on with the card's next half all the same.
    host.outputReadyCalls = 0;
    // FireHalf advances the card without waiting for an answer, because the host no longer gives
    // one.
    ASSERT_TRUE(card->FireHalf());
    ASSERT_TRUE(host.WaitCalls(2));
    // False here shows the second call from half 0 was not kept as an answer for half 1.
    EXPECT_FALSE(card->WaitHostAnswer(100)) << "half 1 was never answered";
    ASSERT_TRUE(card->FireHalf());
    ASSERT_TRUE(host.WaitCalls(3));
    EXPECT_EQ(host.Calls()[2].half, 0);
    // The third callback is half 0 again at 3 × 256 = 768: the card went on without the unanswered
    // half holding it back.
    EXPECT_EQ(Words(host.Calls()[2].position), 768u);
    ASSERT_EQ(driver->stop(), ASE_OK);
}

// Each row nulls one entry of the host's callback table: a time-info host without
// bufferSwitchTimeInfo gets plain calls, and a plain host without bufferSwitch gets
// bufferSwitchTimeInfo.
TEST_F(DriverStream, HostWithOneBufferSwitchMissingGetsTheOther) {
    struct Row {
        const char* what;
        int32_t timeInfoAnswer;
        bool timeInfoEntryMissing;  // else bufferSwitch is missing
    };
    const Row rows[] = {
        {"time-info host without bufferSwitchTimeInfo", 1, true},
        {"plain host without bufferSwitch", 0, false},
    };
    ASSERT_NE(OpenDriver(), nullptr);
    // A copy of the full table, restored before each row so a row never inherits the previous
    // row's null entry, and restored once more at the end.
    const ASIOCallbacks complete = *host.table();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        *host.table() = complete;
        if (row.timeInfoEntryMissing) {
            host.table()->bufferSwitchTimeInfo = nullptr;
        } else {
            host.table()->bufferSwitch = nullptr;
        }
        host.timeInfoAnswer = row.timeInfoAnswer;
        CreateStereo(128);
        const size_t before = host.CallCount();
        ASSERT_EQ(driver->start(), ASE_OK);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(StepHalf()) << "half " << i;
        ASSERT_EQ(driver->stop(), ASE_OK);

        const std::vector<simtest::HostCall> calls = host.Calls();
        ASSERT_EQ(calls.size(), before + 2);
        for (size_t k = 0; k < 2; ++k) {
            const simtest::HostCall& call = calls[before + k];
            // call.timeInfo follows which entry is present, not the host's answer: with answer 0
            // but a null bufferSwitch, the time-info entry is used.
            EXPECT_EQ(call.timeInfo, !row.timeInfoEntryMissing) << k;
            EXPECT_EQ(call.half, static_cast<int32_t>(k)) << k;
            EXPECT_EQ(call.directProcess, ASIOFalse) << k;
            EXPECT_EQ(Words(call.position), 128 * (k + 1)) << k;
            if (!call.timeInfo) continue;
            // The time record is filled for a host that gets it.
            EXPECT_EQ(call.params, &object().asioTime) << k;
            EXPECT_EQ(Words(call.infoPosition), 128 * (k + 1)) << k;
            EXPECT_EQ(Words(call.systemTime), Words(call.stamp)) << k;
            EXPECT_EQ(call.flags, kValidFlags) << k;
            EXPECT_EQ(call.sampleRate, 48000.0) << k;
        }
        ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    }
    *host.table() = complete;
}

// Every SetEvent of the process while installed, in order, kept in storage
// reserved up front (the stream thread reports here too).
class SetEventRecorder {
public:
    // Resets the shared count and installs the hook; the storage is static, so only one recorder
    // may be alive at a time. Slots are not cleared, but the count limits what SetsOf reads.
    SetEventRecorder() {
        count().store(0);
        kwin::SetEventSetHook(&Record);
    }
    // Uninstalling the hook stops later SetEvent calls from writing into the shared slots.
    ~SetEventRecorder() { kwin::SetEventSetHook(nullptr); }
    // Copying is removed so the hook cannot be uninstalled twice by two destructors.
    SetEventRecorder(const SetEventRecorder&) = delete;
    SetEventRecorder& operator=(const SetEventRecorder&) = delete;

    // The recorded sets of the given events.
    std::vector<HANDLE> SetsOf(std::initializer_list<HANDLE> events) const {
        std::vector<HANDLE> sets;
        // At most kCapacity entries are read even if more sets were counted; order is kept and
        // other handles are filtered out.
        const size_t n = std::min(count().load(), kCapacity);
        for (size_t i = 0; i < n; ++i) {
            const HANDLE set = slots()[i].load();
            if (std::find(events.begin(), events.end(), set) != events.end()) sets.push_back(set);
        }
        return sets;
    }

private:
    // Sets beyond 256 are counted but not stored.
    static constexpr size_t kCapacity = 256;
    // Function-local statics let Record, a plain function pointer with no object, reach the
    // storage.
    static std::atomic<size_t>& count() {
        static std::atomic<size_t> n{0};
        return n;
    }
    // Atomic slots because the stream thread writes while the test thread may read.
    static std::array<std::atomic<HANDLE>, kCapacity>& slots() {
        static std::array<std::atomic<HANDLE>, kCapacity> s{};
        return s;
    }
    static void Record(HANDLE event) {
        // fetch_add gives each set its own slot even when two threads set at once; past capacity
        // the count still grows but nothing is stored.
        const size_t i = count().fetch_add(1);
        if (i < kCapacity) slots()[i].store(event);
    }
};

// The card's event for the half must be set before the stream thread is let
// go: once released, the thread can run the next half before a second set,
// which would then pick the next half's event.
TEST_F(DriverStream, OutputReadySetsTheHalfsEventBeforeReleasingTheThread) {
    StartStereo();
    // Installed only after StartStereo has returned.
    SetEventRecorder recorder;
    // Two halves answered inside their callbacks, two from this thread after
    // the callback.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(StepHalf()) << "half " << i;
    // From here the host no longer answers inside its callback; the test thread calls outputReady
    // after each callback is recorded.
    host.outputReadyCalls = 0;
    for (size_t i = 2; i < 4; ++i) {
        ASSERT_TRUE(card->FireHalf());
        ASSERT_TRUE(host.WaitCalls(i + 1));
        EXPECT_EQ(driver->outputReady(), ASE_OK);
        ASSERT_TRUE(card->WaitHostAnswer(2000)) << "half " << i;
    }
    const korvex::AsioDriver& o = object();
    const std::vector<HANDLE> sets = recorder.SetsOf({o.output0ReadyEvent, o.output1ReadyEvent, o.hostOutputEvent});
    // Each half's answer is that half's card event (output0 for half 0, output1 for half 1)
    // followed by hostOutputEvent, over four halves in turn.
    const std::vector<HANDLE> expected = {o.output0ReadyEvent, o.hostOutputEvent, o.output1ReadyEvent,
                                          o.hostOutputEvent, o.output0ReadyEvent, o.hostOutputEvent,
                                          o.output1ReadyEvent, o.hostOutputEvent};
    EXPECT_EQ(sets, expected);
    ASSERT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DriverStream, TimeInfoFlagsAreExactlyValidBitsAndCarryANewRate) {
    StartStereo();
    ASSERT_TRUE(StepHalf());

    // Changing the clock source and then the rate must leave both change bits set and notify the
    // host exactly once, with 96000.
    ASSERT_EQ(driver->setClockSource(0), ASE_OK);
    ASSERT_EQ(driver->setSampleRate(96000.0), ASE_OK);
    // Read between callbacks, before the next half can clear the change bits.
    const uint32_t changed = object().asioTime.timeInfo.flags;
    EXPECT_EQ(changed & (kSampleRateChanged | kClockSourceChanged), kSampleRateChanged | kClockSourceChanged);
    EXPECT_EQ(host.sampleRateChanges.load(), 1);
    EXPECT_EQ(host.lastRateChange.load(), 96000.0);

    ASSERT_TRUE(StepHalf());
    ASSERT_TRUE(StepHalf());
    const std::vector<simtest::HostCall> calls = host.Calls();
    ASSERT_EQ(calls.size(), 3u);
    // The first callback ran before the change; the next two carry the new rate with flags back to
    // exactly kValidFlags, so the change bits are cleared before those callbacks.
    EXPECT_EQ(calls[0].sampleRate, 48000.0);
    for (size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(calls[k].flags, kValidFlags) << k;
        EXPECT_EQ(calls[k].sampleRate, 96000.0) << k;
    }
    ASSERT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DriverStream, TimeCodeSamplesFollowThePositionOnlyWhileRead) {
    ASSERT_NE(OpenDriver(), nullptr);
    host.timeCodeAnswer = 1;
    CreateStereo();
    // Enable and disable answer ASE_SUCCESS rather than ASE_OK.
    ASSERT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_EQ(driver->start(), ASE_OK);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(StepHalf());
    // Switched off after half 1: the half-0 callback that follows shows 0
    // too, not the last position read.
    ASSERT_EQ(driver->future(kAsioDisableTimeCodeRead, nullptr), ASE_SUCCESS);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->stop(), ASE_OK);

    std::vector<simtest::HostCall> calls = host.Calls();
    ASSERT_EQ(calls.size(), 5u);
    // Callbacks 0 and 1 ran while reading was on, 2 and 3 after it was switched off, and 4 after
    // it was switched on again.
    const bool read[] = {true, true, false, false, true};
    for (size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE("callback " + std::to_string(k));
        // While reading, timeCodeSamples equals the position; otherwise 0. The flags stay kTcValid
        // | kTcRunning and the speed 0 either way.
        EXPECT_EQ(Words(calls[k].timeCodeSamples), read[k] ? Words(calls[k].position) : 0u);
        EXPECT_EQ(calls[k].timeCodeFlags, kTcValid | kTcRunning);
        EXPECT_EQ(calls[k].speed, 0.0);
    }

    // A host without time code sees none, whatever the read switch says.
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    // The read switch is still on from the last enable; only the host's answer changes.
    host.timeCodeAnswer = 0;
    CreateStereo();
    ASSERT_EQ(driver->start(), ASE_OK);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->stop(), ASE_OK);
    calls = host.Calls();
    // Five earlier calls plus two in this run.
    ASSERT_EQ(calls.size(), 7u);
    for (size_t k = 5; k < 7; ++k) {
        EXPECT_EQ(Words(calls[k].timeCodeSamples), 0u) << k;
        EXPECT_EQ(calls[k].timeCodeFlags, 0u) << k;
    }
}

// The stamp is timeGetTime's milliseconds times 1,000,000, split into hi and lo 32-bit words.
TEST_F(DriverStream, TimeStampIsTimeGetTimeInNanoseconds) {
    struct Row {
        DWORD milliseconds;
        uint32_t hi;
        uint32_t lo;
    };
    // 5000 ms is 5,000,000,000 ns = 1 × 4,294,967,296 + 705,032,704; 4000 ms fits in lo alone;
    // 0xFFFFFFFF ms gives hi 999999, lo 4293967296, which holds only if the product is formed in
    // 64 bits.
    const Row rows[] = {{5000, 1, 705032704u}, {4000, 0, 4000000000u}, {0xFFFFFFFFu, 999999, 4293967296u}};
    StartStereo();
    for (size_t k = 0; k < std::size(rows); ++k) {
        // Set before each step, so that half's stamp uses this value.
        kwin::SetTimeGetTimeOverride(rows[k].milliseconds);
        ASSERT_TRUE(StepHalf()) << k;
    }
    // Cleared so later tests read the real clock.
    kwin::SetTimeGetTimeOverride(std::nullopt);
    ASSERT_EQ(driver->stop(), ASE_OK);

    const std::vector<simtest::HostCall> calls = host.Calls();
    ASSERT_EQ(calls.size(), std::size(rows));
    for (size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE(std::to_string(rows[k].milliseconds) + " ms");
        EXPECT_EQ(calls[k].stamp.hi, rows[k].hi);
        EXPECT_EQ(calls[k].stamp.lo, rows[k].lo);
        EXPECT_EQ(calls[k].systemTime.hi, rows[k].hi);
        EXPECT_EQ(calls[k].systemTime.lo, rows[k].lo);
    }
}

TEST_F(DriverStream, StreamThreadRunsTimeCriticalInProAudioWithFineTimer) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo();
    const kwin::AvrtCalls avrtBefore = kwin::Avrt();
    const int periodsBefore = kwin::ActiveTimerPeriods();
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(StepHalf());

    std::vector<kwin::ThreadRecord> threads = Threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].priority, THREAD_PRIORITY_TIME_CRITICAL);
    // The priority was applied while the thread was still suspended, so it never ran at a lower
    // one.
    EXPECT_TRUE(threads[0].prioritySetWhileSuspended);
    EXPECT_EQ(kwin::Avrt().setCalls, avrtBefore.setCalls + 1);
    EXPECT_EQ(kwin::Avrt().lastTask, L"Pro Audio");
    // Streaming raises the timer period count by exactly one, and stop brings it back.
    EXPECT_EQ(kwin::ActiveTimerPeriods(), periodsBefore + 1);

    ASSERT_EQ(driver->stop(), ASE_OK);
    threads = Threads();
    EXPECT_TRUE(threads[0].finished);
    // The thread left by itself after stop; it was not terminated.
    EXPECT_FALSE(threads[0].terminated);
    EXPECT_EQ(kwin::Avrt().revertCalls, avrtBefore.revertCalls + 1);
    EXPECT_EQ(kwin::ActiveTimerPeriods(), periodsBefore);
}

// With Avrt absent, no MMCSS calls are made, yet both halves reach the host and the thread is
// still time-critical.
TEST_F(DriverStream, WithoutAvrtTheStreamRunsWithoutMmcss) {
    kwin::SetAvrtPresent(false);
    const kwin::AvrtCalls avrtBefore = kwin::Avrt();
    StartStereo();
    ASSERT_TRUE(StepHalf());
    ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(host.CallCount(), 2u);
    EXPECT_EQ(kwin::Avrt().setCalls, avrtBefore.setCalls);
    EXPECT_EQ(kwin::Avrt().revertCalls, avrtBefore.revertCalls);
    EXPECT_EQ(Threads().at(0).priority, THREAD_PRIORITY_TIME_CRITICAL);
}

TEST_F(DriverStream, RefusedEventRegistrationStartsNothing) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo();
    card->ClearRequests();
    card->FailRequest(kEvents, ERROR_INVALID_HANDLE);

    // A failed event registration makes start return ASE_NoMemory after only the position read and
    // the registration were sent.
    EXPECT_EQ(driver->start(), ASE_NoMemory);
    EXPECT_EQ(Ids(*card), (IdList{kPosition, kEvents}));
    EXPECT_TRUE(Threads().empty());
    EXPECT_EQ(object().streamThread, nullptr);
    // No thread, no running flag and a card that is not streaming: nothing to clean up.
    EXPECT_FALSE(object().running.load());
    EXPECT_FALSE(card->Streaming());
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    ExpectHostEventsClear("after the refused start");
}

TEST_F(DriverStream, RefusedStopStillEndsTheThreadAndSwitchesChannelsOff) {
    StartStereo();
    ASSERT_TRUE(StepHalf());
    card->ClearRequests();
    card->FailRequest(kStop, ERROR_GEN_FAILURE);

    // Even when the card refuses kStop, the channel-off control goes out first and the thread is
    // ended normally.
    EXPECT_EQ(driver->stop(), ASE_NoMemory);
    const std::vector<sim::CardRequest> requests = card->Requests();
    ASSERT_EQ(Ids(*card), (IdList{kControl, kStop}));
    const sim::devctl::ControlBlock block = Block(requests[0]);
    // Bytes 0 to 10 of the channel-off block are all zero.
    for (size_t b = 0; b <= 10; ++b) EXPECT_EQ(block[b], 0) << "byte " << b;
    EXPECT_EQ(card->ChannelEnables(), sim::devctl::Enables{});
    EXPECT_EQ(object().streamThread, nullptr);
    EXPECT_FALSE(object().running.load());
    ASSERT_EQ(Threads().size(), 1u);
    EXPECT_TRUE(Threads()[0].finished);
    EXPECT_FALSE(Threads()[0].terminated);
}

TEST_F(DriverStream, StopWithoutStartSendsChannelsOffAndStopEachTime) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo(256);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1));
        card->ClearRequests();
        // Each stop with nothing started still sends channels off and kStop, and answers ASE_OK.
        EXPECT_EQ(driver->stop(), ASE_OK);
        const std::vector<sim::CardRequest> requests = card->Requests();
        ASSERT_EQ(Ids(*card), (IdList{kControl, kStop}));
        const sim::devctl::ControlBlock block = Block(requests[0]);
        for (size_t b = 0; b <= 10; ++b) EXPECT_EQ(block[b], 0) << "byte " << b;
        int32_t frames = 0;
        // The buffer length written at sizing stays at kBufferFramesOffset: 256 here.
        memcpy(&frames, &block[sim::devctl::kBufferFramesOffset], 4);
        EXPECT_EQ(frames, 256) << "the buffer length stays in the block";
        // kStop carries no value: null with length 0.
        EXPECT_TRUE(requests[1].valueNull);
        EXPECT_EQ(requests[1].valueLength, 0u);
        EXPECT_FALSE(object().running.load());
    }
    EXPECT_TRUE(Threads().empty());
}

TEST_F(DriverStream, StopEndsAHungCallbackAfterAboutOneSecond) {
    // The first callback blocks for 3 s, longer than stop will wait.
    host.blockInCall = 0;
    host.blockMs = 3000;
    StartStereo();
    ASSERT_TRUE(card->FireHalf());
    ASSERT_TRUE(host.WaitCalls(1));
    // Read before stop: the terminated thread never gives its period back, so the count must still
    // match this afterwards.
    const int periodsWhileStreaming = kwin::ActiveTimerPeriods();
    card->ClearRequests();

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(driver->stop(), ASE_OK);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // Between about 0.9 s and 2.5 s: stop waits about a second, then terminates instead of waiting
    // out the 3 s callback.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900)) << "stop gives the thread its second";
    EXPECT_LE(elapsed, std::chrono::milliseconds(2500)) << "stop does not wait for the callback";

    EXPECT_EQ(object().streamThread, nullptr);
    EXPECT_EQ(Ids(*card), (IdList{kControl, kStop}));
    // Termination completes after TerminateThread returns, as on Windows.
    ASSERT_TRUE(WaitThreadFinished(0));
    ASSERT_EQ(Threads().size(), 1u);
    EXPECT_TRUE(Threads()[0].terminated);
    // A terminated thread never runs its way out: its 1 ms timer period is
    // still raised. End it here on its behalf so the fixture's check holds.
    EXPECT_EQ(kwin::ActiveTimerPeriods(), periodsWhileStreaming);
    timeEndPeriod(1);
}

TEST_F(DriverStream, StopFromInsideTheCallbackLetsTheThreadEndByItself) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo();
    // Round 0: the host's thread reaps the ended thread with stop; round 1:
    // with start.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "reaped by stop" : "reaped by start");
        const size_t first = host.CallCount();
        // The host calls stop inside this round's first callback and then start. Both results are
        // seeded with 1, a value neither expected result has, so a result never written fails.
        host.stopInCall = static_cast<int>(first);
        host.startAfterStop = true;
        host.stopResult = 1;
        host.startResult = 1;
        ASSERT_EQ(driver->start(), ASE_OK);
        card->ClearRequests();
        ASSERT_TRUE(card->FireHalf());
        // Each round makes two threads, the one that stops itself and the new stream, so round 1's
        // first thread is index 2.
        ASSERT_TRUE(WaitThreadFinished(static_cast<size_t>(round * 2)));

        const kwin::ThreadRecord ended = Threads().at(static_cast<size_t>(round * 2));
        EXPECT_FALSE(ended.terminated);
        EXPECT_EQ(host.stopResult.load(), ASE_OK);
        EXPECT_LT(host.stopMicroseconds.load(), 500000) << "stop did not wait for its own thread";
        // Start from inside the callback is refused with ASE_InvalidMode while the old thread is
        // still live, and it sends nothing to the card.
        EXPECT_EQ(host.startResult.load(), ASE_InvalidMode);
        EXPECT_EQ(Ids(*card), (IdList{kControl, kStop})) << "the refused start sent nothing";
        EXPECT_FALSE(object().running.load());
        // The ended thread's handle is kept until a stop or start from the host's thread reaps it.
        EXPECT_NE(object().streamThread, nullptr) << "not yet reaped";

        // Round 0 reaps with stop; round 1 leaves it to the start below.
        if (round == 0) {
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(object().streamThread, nullptr);
        }
        // A new stream runs normally.
        host.stopInCall = -1;
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(StepHalf());
        // Call first was the self-stopping one; call first + 1 is the new stream's half 0 at 256,
        // on the newest thread.
        ASSERT_TRUE(host.WaitCalls(first + 2));
        const simtest::HostCall call = host.Calls()[first + 1];
        EXPECT_EQ(call.half, 0);
        EXPECT_EQ(Words(call.position), 256u);
        ASSERT_EQ(Threads().size(), static_cast<size_t>(round * 2 + 2));
        EXPECT_EQ(call.threadId, Threads().back().threadId);
        ASSERT_EQ(driver->stop(), ASE_OK);
    }
}

TEST_F(DriverStream, SecondStartWhileStreamingChangesNothing) {
    StartStereo();
    ASSERT_TRUE(StepHalf());
    ASSERT_TRUE(StepHalf());
    card->ClearRequests();

    // A second start while streaming answers ASE_OK but sends no request and makes no thread.
    EXPECT_EQ(driver->start(), ASE_OK);
    EXPECT_TRUE(card->Requests().empty());
    EXPECT_EQ(Threads().size(), 1u);

    ASSERT_TRUE(StepHalf());
    ASSERT_TRUE(host.WaitCalls(3));
    const simtest::HostCall call = host.Calls()[2];
    EXPECT_EQ(call.half, 0);
    // The position goes on: 3 × 256 = 768.
    EXPECT_EQ(Words(call.position), 768u) << "the count goes on";
    ASSERT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(Threads().size(), 1u);
}

TEST_F(DriverStream, StartRefusesWhenAnEventCouldNotBeMade) {
    card = &machine->AddCard({.model = sim::CardModel::Eight, .clock = sim::ClockMode::Stepped});
    // The 1st, 2nd or 8th CreateEventW call fails; open still succeeds, with exactly one null
    // event.
    for (int missing : {1, 2, 8}) {
        SCOPED_TRACE("event " + std::to_string(missing) + " not made");
        kwin::FailCall("CreateEventW", missing, ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_NE(OpenDriverOnCard(), nullptr);
        int nullEvents = 0;
        for (HANDLE* event : object().events) nullEvents += *event == nullptr;
        ASSERT_EQ(nullEvents, 1);
        CreateStereo();
        card->ClearRequests();

        // With a null event, start refuses before sending any request, and stop still answers
        // ASE_OK.
        EXPECT_EQ(driver->start(), ASE_NoMemory);
        EXPECT_TRUE(card->Requests().empty());
        EXPECT_TRUE(Threads().empty());
        EXPECT_FALSE(object().running.load());
        EXPECT_EQ(driver->stop(), ASE_OK);
        // Released each round so the next open makes all its events again.
        Release(driver);
    }
}

TEST_F(DriverStream, StartReportsAThreadThatCouldNotBeMade) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo();
    card->ClearRequests();
    kwin::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);

    // A failed CreateThread comes after the position read and event registration but before
    // channels are switched on.
    EXPECT_EQ(driver->start(), ASE_NoMemory);
    EXPECT_EQ(Ids(*card), (IdList{kPosition, kEvents})) << "no channels switched on";
    EXPECT_FALSE(object().running.load());
    EXPECT_EQ(object().streamThread, nullptr);
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    ExpectHostEventsClear("after the failed start");

    // The failed start leaves nothing behind that blocks a retry: one half reaches the host.
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(host.CallCount(), 1u);
}

// Without its reference on the library the stream thread could be left
// running in unmapped code by a host that unloads the library after a
// release from its callback: start refuses before it asks anything of the card.
TEST_F(DriverStream, StartRefusesWithoutAReferenceOnItsOwnLibrary) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo();
    card->ClearRequests();
    const kwin::ModuleReferenceCalls before = kwin::ModuleReferenceCounts();
    kwin::FailCall("GetModuleHandleExW", 1, ERROR_MOD_NOT_FOUND);

    // With no reference on its own library, start sends nothing to the card at all.
    EXPECT_EQ(driver->start(), ASE_NoMemory);
    EXPECT_TRUE(Ids(*card).empty()) << "no events registered, no channels switched on";
    EXPECT_TRUE(Threads().empty());
    EXPECT_EQ(object().streamThread, nullptr);
    EXPECT_FALSE(object().running.load());
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    ExpectHostEventsClear("after the refused start");

    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(host.CallCount(), 1u);
    const kwin::ModuleReferenceCalls after = kwin::ModuleReferenceCounts();
    // Taken minus released is unchanged across the whole run, so the stream's reference is
    // released by stop.
    EXPECT_EQ(after.processTaken - after.processReleased, before.processTaken - before.processReleased);
}

TEST_F(DriverStream, FailedWaitForHalfZeroEndsTheThread) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo();
    const int periodsBefore = kwin::ActiveTimerPeriods();
    // The first wait, for half 0, fails: the thread must end instead of waiting again.
    kwin::FailCall("WaitForMultipleObjects", 1, ERROR_INVALID_HANDLE);
    ASSERT_EQ(driver->start(), ASE_OK);

    ASSERT_TRUE(WaitThreadFinished(0)) << "the thread would wait again instead of ending";
    EXPECT_FALSE(Threads()[0].terminated);
    // The timer period is back to its earlier count and no callback was made.
    EXPECT_EQ(kwin::ActiveTimerPeriods(), periodsBefore) << "it left the normal way";
    EXPECT_EQ(host.CallCount(), 0u);

    // The ended thread is not a running stream: a new start makes one.
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_EQ(Threads().size(), 2u);
    ASSERT_TRUE(StepHalf());
    EXPECT_EQ(host.CallCount(), 1u);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(object().streamThread, nullptr);
}

// A failed wait loses the thread nothing of the card's count: the next
// callback is for the half the card is on.
TEST_F(DriverStream, FailedWaitAfterAHalfKeepsFollowingTheCard) {
    ASSERT_NE(OpenDriver(), nullptr);
    CreateStereo();
    // The stream thread's waits are numbered from its start: 1 for half 0,
    // 2 for the host's answer, 3 for half 1.
    for (int failing : {2, 3}) {
        SCOPED_TRACE("wait " + std::to_string(failing) + " fails");
        const size_t first = host.CallCount();
        // One round fails the host-answer wait and the other the half-1 wait, each with its own
        // start.
        kwin::FailCall("WaitForMultipleObjects", failing, ERROR_INVALID_HANDLE);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(StepHalf());
        ASSERT_TRUE(StepHalf());
        ASSERT_TRUE(StepHalf());
        ASSERT_TRUE(host.WaitCalls(first + 3));
        const std::vector<simtest::HostCall> calls = host.Calls();
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(calls[first + k].half, static_cast<int32_t>(k % 2)) << k;
            // Positions 256, 512 and 768 on halves 0, 1 and 0 again: no half was lost to the
            // failed wait.
            EXPECT_EQ(Words(calls[first + k].position), 256u * (k + 1)) << k;
        }
        ASSERT_EQ(driver->stop(), ASE_OK);
        EXPECT_FALSE(Threads().back().terminated);
    }
}

TEST_F(DriverStream, BuffersDisposedWhileStreamingAreNeverCalledThrough) {
    StartStereo();
    ASSERT_TRUE(StepHalf());
    // Buffers are disposed while the stream still runs.
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    ASSERT_TRUE(card->FireHalf());

    // The half is still counted; only the call is left out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (Words(Position()) != 512 && std::chrono::steady_clock::now() < until) Sleep(1);
    ASSERT_EQ(Words(Position()), 512u);
    // A 50 ms pause gives a late callback time to show before the count is checked.
    Sleep(50);
    EXPECT_EQ(host.CallCount(), 1u);
    EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DriverStream, StreamThreadAllocatesNothingBetweenHalves) {
    host.countAllocations = true;
    // 96 frames gives the shortest halves, so 50 of them run quickly.
    StartStereo(96);  // the smallest size offered
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(StepHalf()) << "half " << i;
    ASSERT_TRUE(host.WaitCalls(50));
    ASSERT_EQ(driver->stop(), ASE_OK);
    const std::vector<simtest::HostCall> calls = host.Calls();
    // The host counts allocations; the last of the 50 callbacks must report none.
    EXPECT_EQ(calls.back().allocations, 0);
}

TEST_F(DriverStream, WholeSessionSendsTheExpectedRequests) {
    ASSERT_NE(OpenDriver(), nullptr);
    card->ClearRequests();
    // Input 0, input 1 and output 1; the channel-on block is expected to enable indices 0, 1 and
    // 9.
    std::vector<ASIOBufferInfo> infos = Entries({{ASIOFalse, 0}, {ASIOFalse, 1}, {ASIOTrue, 1}});
    ASSERT_EQ(CreateBuffers(infos, 256), ASE_OK);
    const sim::devctl::BufferMap map = card->MappedBuffers();
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);

    const std::vector<sim::CardRequest> requests = card->Requests();
    // Sizing, map, position read, event registration, channels on, channels off, stop and unmap,
    // in that order.
    ASSERT_EQ(Ids(*card),
              (IdList{kControl, kMapBuffers, kPosition, kEvents, kControl, kControl, kStop, kUnmapBuffers}));
    for (const sim::CardRequest& request : requests) EXPECT_TRUE(request.Succeeded()) << request.id;

    const sim::devctl::ControlBlock sizing = Block(requests[0]);
    EXPECT_EQ(sizing[0], sim::devctl::kCmdBufferSize);

    std::array<uint64_t, 4> registered{};
    EXPECT_TRUE(requests[2].IsGet());
    ASSERT_EQ(requests[3].value.size(), sizeof registered);
    // The registration value holds four 64-bit handles: half0Ready, half1Ready, output0Ready and
    // output1Ready.
    memcpy(registered.data(), requests[3].value.data(), sizeof registered);
    korvex::AsioDriver& o = object();
    const std::array<uint64_t, 4> expected = {reinterpret_cast<uintptr_t>(o.half0ReadyEvent),
                                              reinterpret_cast<uintptr_t>(o.half1ReadyEvent),
                                              reinterpret_cast<uintptr_t>(o.output0ReadyEvent),
                                              reinterpret_cast<uintptr_t>(o.output1ReadyEvent)};
    EXPECT_EQ(registered, expected);

    const sim::devctl::ControlBlock on = Block(requests[4]);
    EXPECT_EQ(on[0], sim::devctl::kCmdChannels);
    const sim::devctl::Enables enables = simtest::Enable({0, 1, 9});
    EXPECT_TRUE(std::equal(enables.begin(), enables.end(), on.begin() + sim::devctl::kEnableOffset));
    const sim::devctl::ControlBlock off = Block(requests[5]);
    for (size_t b = 0; b <= 10; ++b) EXPECT_EQ(off[b], 0) << "byte " << b;
    // Neither command touches the rest of the block.
    EXPECT_TRUE(std::equal(sizing.begin() + 11, sizing.end(), on.begin() + 11));
    EXPECT_TRUE(std::equal(sizing.begin() + 11, sizing.end(), off.begin() + 11));

    sim::devctl::BufferMap unmapped{};
    ASSERT_EQ(requests[7].value.size(), sizeof unmapped);
    memcpy(unmapped.data(), requests[7].value.data(), sizeof unmapped);
    // Unmapping names the same buffers that were mapped.
    EXPECT_EQ(unmapped, map);
}

}  // namespace
